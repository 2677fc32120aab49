// The block cache of a server engine: table files, block versions, snapshots,
// memory tiers and eviction.
//
// Invariants the buffer manager keeps (check every change against them):
//  1. One padlock per buffer manager guards every structure declared here:
//     lookup trees, version chains, snapshot links, the lists of the memory
//     tiers, budgets, snapshot ids and statistics. Only releases of pins,
//     the blocks-read/blocks-written counters and the clearing of a block's
//     queued flag by the thread that wrote it happen outside it, by atomic
//     instructions; pins are taken under it (TvxReadOnlyBlock.Pin). A
//     transaction's levels are not: its own thread starts them without the
//     padlock, so only a trim that runs for that transaction's own get or
//     commit (trimFor_) reads them and may commit it write-through; a trim
//     run for anyone else only marks the transaction's write-through
//     pending (an atomic flag), since its thread may be starting a level
//     or writing an image it holds. File
//     and flush-thread padlocks are taken inside it or alone, never the
//     other way round.
//  2. A block (file, number) has at most one read-only block. Block 0 hangs
//     directly off its file; every other read-only block sits in its file's
//     lookup tree. Every read-only block is in the manager's list of all
//     read-only blocks and in its file's list of cached blocks. Eviction
//     drops block 0's image at most, never the block: the header is read
//     (and the encryption engine created) once per file.
//  3. The read-only block is the committed version. Its image, when present,
//     is what the file holds on disk, or - while its queued flag is set -
//     what a commit has handed to the file for writing.
//  4. Changed versions exist only while the block has a writer, and the
//     writer is a single transaction. From the newest version the chain
//     runs to versions of strictly shallower levels of that transaction.
//  5. Eviction never moves down, drops or frees a pinned block (an image
//     handed out and not yet released) nor any of its versions.
//  5a. An image handed out is stable until it is released: nothing writes
//     into the committed image of a block while it is pinned. A commit, a
//     failed commit's undo or a released queue that gives a pinned block
//     another image retires the old one (it stays allocated, unchanged,
//     until the block's pin count is 0; bmSweepRetired frees it then), a
//     snapshot kept from a pinned block gets a copy, and the image of a
//     pinned block is never handed over to a changed version.
//  6. A queued block is neither dropped nor freed until it has been written
//     or its queue released, and its image is never handed over to a
//     changed version (files without rollback copies get a copy then).
//  6a. A file's write queue belongs to one commit at a time: from
//     TvxFlushList.flAddTransaction until that list's write-back ended
//     (written, undone or given up) the file counts as writing back, and an
//     outermost commit of a transaction that writes the file waits before
//     it starts (bmWaitForWriteBacks); a write-through commit that would
//     have to wait does not run. The images a write-back reads are
//     therefore never replaced or freed under it, and a later commit of a
//     block reaches the file after the earlier one (the later one wins).
//  6b. A file whose failed commit could not be undone on disk (see the
//     commit invariants C5), or whose lingering journal could not be
//     retired (journal invariants J14, J15), refuses every block access and
//     commit until the folder is opened again and its journals recovered;
//     from the moment it waits, none of its blocks stays published for hits
//     (H1; bfSetRecoveryJournal withdraws them).
//  7. A committed image of a file on disk is dropped, never spilled, when
//     memory runs short: it can be read again. Changed versions, snapshots
//     and committed images of in-memory files are spilled to the temporary
//     storage, never dropped.
//  8. A snapshot transaction reads, for every file it has touched, each
//     block as it was when it first touched the file: before a committed
//     version changes, a snapshot of it is kept for every file snapshot link
//     whose counter is above the block's stamp.
//  9. An empty version reads as zeros and is never read from disk; it stops
//     being empty only when it is fetched for writing. A discarded version of
//     a file on disk keeps its memory, so that its last image is what a
//     commit writes.
// 10. Every version with a cache block in tier 1 or 2 is on exactly one main
//     list, that of its tier and kind, and its units are counted in that
//     tier's used units; a version in tier 0 is on no main list. A tracked
//     list holds only versions that left that tier after having hits there.
// 10a. Every byte the cache holds counts against the budget of tier 2: the
//     images (units) and, as bookkeeping bytes, every block object, its
//     cache block object and the allocation overhead of its image, the
//     lookup nodes and retired images (bmOverBudget). An eviction pass that
//     freed nothing keeps un-forced trims away for at most 1000 ms and only
//     while no image entered the tier since (entered_).
// 11. A snapshot id is in use exactly while its bit is set in the manager's
//     id set; ids are handed out lowest first.
// 12. Replacing the temporary storage first brings every spilled image back
//     into memory, so nothing stored is lost with the old storage.
// 13. Spare images: an image a nested commit takes from the enclosing
//     version, a rolled-back version gives up, or a block emptied outside a
//     transaction (140) leaves, may wait in the spare list for the next copy
//     of a version (bmCopyImage) or the first version of a new block
//     (bmMakeWriter, zeroed there) instead of going back to the allocator.
//     A spare belongs to no version, is mapped (tier 2), was made for the
//     current temporary storage, counts as bookkeeping bytes (10a) and is
//     the first thing a trim over budget frees; at most vxSpareLimit wait. An image given up while its block is pinned is
//     retired (5a), never kept: nothing handed out is written or freed
//     while it is held.
// 14. Patches (bmGetBlockForPatch, bmGetWrittenBlockForPatch, which
//     writes only a block the transaction already writes and reads any
//     other, TvxBlockPatch): a level that changes a
//     few bytes of a block whose newest version belongs to a shallower
//     level of the same transaction may make no version of its own; it
//     writes into that version's image and keeps the old value of every
//     byte range before it writes it (TvxBlockPatch.Keep), oldest first,
//     in its transaction's list after the ranges of its outer levels.
//     Every kept range names a version of a strictly shallower level of
//     its own transaction. Committing the level drops the ranges of
//     versions of the enclosing level and passes the others on to it, in
//     order (C2); rolling it back writes the kept bytes back, newest first,
//     before the enclosing level runs on (C8), so that the version reads
//     as before the level began. In checked builds one nested level in
//     eight keeps a copy of each image it patches when it first does and
//     compares it after its rollback: a byte written without being kept
//     is damage.
//     Nothing else reads or writes kept ranges; a version named by one is
//     freed only by a commit or rollback of its own level or shallower,
//     after every deeper level ended, or by bmRemoveFile, which drops the
//     ranges of the file's versions first.
// 15. Early writes (bmGetNewBlock, bmWriteEarly): a block its writer got
//     new at or past its file's committed used-block count is named by no
//     committed state, no journal and no block below that count, so a
//     crash or a rollback leaves it unreachable. Once enough such blocks
//     have gathered (vxEarlyWriteBlocks, twice over: the newest ones stay,
//     they are likely still being filled), the older ones are written to
//     the file during the transaction, in runs of consecutive blocks,
//     when their newest version belongs to the outermost level, holds an
//     image in tier 2 and nothing holds the block pinned; the version is
//     marked (early_ 1 while the write runs, with the block pinned by the
//     write, 2 once it went out). The mark is cleared whenever the image
//     may change: a get for write of the version (bmImageFor), a nested
//     level's commit into it, a discard, a patch's undo. A commit queues
//     no block whose committed version took an image marked 2: the file
//     holds it already, and the commit forces the file to disk as always
//     (block 0 is never written early and always queued, C4). Block 0 is
//     never written early, so the header on disk names none of them
//     before the commit. Until its commit the file remembers its length
//     before the first early write (earlyLength_); when the file leaves
//     the transaction without a commit (rollback), it is cut back to it.
//     A commit whose journal records after-images writes the rest of such
//     a file's new blocks the same way and forces the file to disk before
//     its journal (bmWriteAhead), which then records none of them; so it
//     does for a file whose new blocks come to vxWriteAheadBytes (or the
//     early write amount, when that is smaller).
//     Only files that can (bfCanWriteEarly): on disk, opened for writing
//     without write-through, not shared for writing with other processes,
//     with rollback copies and no replication.
// 15a. An image written early (marked 2) that nobody holds (its block
//     unpinned) gives its memory back to the allocator when the write
//     ends, so the next new blocks take memory already in use instead of
//     fresh pages: its cache block holds the file and block number instead
//     (TvxCacheBlock::HoldInFile, tier 0, on no main list) and reads the
//     image from the file - which holds exactly it - when it is asked for.
//     Only a version's image is held so, and only while it is marked 2 (or
//     discarded): every step that may change the image (15) asks for it
//     first, which reads it back. A commit gives the committed version no
//     image for it (read again when needed, as an evicted one, 7); a
//     rollback or a nested commit frees it with the version.
// 16. Read-ahead (bmLoadCommitted): a reader's miss that continues a
//     forward run of misses in a file (it lies at most vxReadAheadGap
//     blocks past the blocks the run's last miss read; a file follows
//     vxReadAheadRuns runs at once) reads the blocks
//     after it with the same read: twice as many as that miss read, from
//     vxReadAheadFirst up to vxReadAheadBytes and a sixteenth of tier 2's
//     budget, never block 0 and never at or past the committed used-block
//     count. Only a block that is not cached at all, or whose committed
//     version is cached without an image (not empty, not queued: evicted,
//     or committed from an image written early, 15a), takes its image
//     from that read: its committed version is what the file holds (3; a
//     queued block keeps its image, 6; a block without image is pinned by
//     nobody, 5); a cached block with an image - resident, spilled or
//     queued - keeps it whatever its versions, and its bytes are read and
//     dropped. A committed version read ahead is as a miss leaves it
//     (CLEAN when nobody writes the block): decrypted at its offset, counted as a block read
//     and a miss, on tier 2's lists and evicted like any other (7, 10a);
//     the header checks run at each get of it as of any block. A block
//     read ahead that is not read whole or fails its decryption is left
//     uncached, and so is every block after it: only the block the reader
//     asked for raises, as a miss does. In-memory files read nothing.
// 16a. Read-once files (bmSetReadOnce: the source of a copy, or the table
//     of an index rebuild, read once front to back): a miss that continues a run first gives back the
//     committed images of the blocks that run's last read covered - of
//     those CLEAN (no writer, no version, no snapshot, not queued, not
//     block 0), unpinned (the hit image withdrawn first, H2) and in tier
//     2 - so that the new read's images take the memory just freed
//     instead of fresh pages. Such a block stays cached without image and
//     is read again when asked for (7). In-memory files give nothing back.
// 296. Once reads (bmGetBlockOnce: a BLOB's bytes, read and copied out):
//     a once miss first gives back the committed images of the blocks the
//     file's last once miss read (onceFirst_, onceCount_: the block asked
//     for and its read-ahead run, 16; only the images that miss read,
//     marked readOnce_, never a block cached before), on the conditions of 16a (CLEAN,
//     unpinned after the hit image is withdrawn, in tier 2, not block 0),
//     so that random reads of large BLOBs take the memory just freed
//     instead of fresh pages and the cache does not fill with bytes read
//     once. Such a block stays cached without image and is read again
//     when asked for (7). A hit is as any hit; in-memory files give
//     nothing back.
// 328. Appends written ahead (bmWriteAhead): once the commit that wrote a
//     file's new blocks ahead of its journal has ended its write-back
//     without failure (its before-images and their pins gone, C5a), the
//     committed images of those blocks go back to the allocator on the
//     conditions of 16a (CLEAN, unpinned after the hit image is withdrawn,
//     in tier 2, not block 0), as the early writes of a longer append give
//     theirs (15a): the file holds exactly them (15), and the next new
//     blocks take memory already in use instead of fresh pages. Such a
//     block stays cached without image and is read again when asked for
//     (7). A failed write-back gives nothing back; with
//     vxHoldEarlyImagesInFile off every image stays.
// 344. Scan reads (bmGetBlockScan: a record engine's pass over its data
//     blocks, one after the other): a hit is as any hit; a miss reads as
//     any miss with its read-ahead run (16), but first gives back the
//     committed images of the blocks the file's last scan miss read and
//     marked (scanFirst_, scanCount_, readOnce_), on the conditions of 16a
//     (CLEAN, unpinned after the hit image is withdrawn, in tier 2, not
//     block 0). A scan miss marks only the blocks it read that were cached
//     without image before it: images an append gave back once written
//     (15a, 328), that a once read, a read-once pass or eviction left
//     without (296, 16a, 7). So a pass over what a large append wrote
//     takes the memory it has just freed instead of fresh pages, as the
//     append did, while a pass over blocks read from the file for the
//     first time fills the cache as before. A block given back stays
//     cached without image and is read again when asked for (7); a get
//     that is not a scan's keeps what it reads. In-memory files give
//     nothing back.
// 472. Read clusters (bmClusterRun): a reader's plain miss (not a once or
//     scan miss) that continues no forward run (16), in a file on disk
//     that is not read once (16a), reads with the same read the
//     neighbours of its block in the block's aligned cluster of
//     vxClusterBytes, never block 0 and never at or past the committed
//     used-block count. The cluster takes at most a sixteenth of the room
//     left in tier 2's budget (10a) and is trimmed so that it begins and
//     ends with a block that takes an image. Only the blocks a run read
//     ahead would give an image take one (not cached at all, or a
//     committed version cached without image, not empty and not queued:
//     what the file holds, 3, 16); a cached block with an image - clean,
//     changed, queued, pinned or spilled - keeps it whatever its
//     versions, and its bytes are read and dropped. A neighbour enters as
//     a block read ahead does (decrypted at its offset, counted as a block
//     read and a miss, CLEAN when nobody writes it, on tier 2's lists and
//     published for hits: 7, 10, 10a, H1), but cold: at the oldest end of
//     its list, the first to go unless it is asked for. A neighbour not
//     read whole or not decrypted is left uncached; a cluster read that
//     raises or does not reach the block asked for whole and decrypted
//     caches no neighbour, and the block asked for is read alone, raising
//     as any miss does.
// 17. Writer's kept blocks (bmKeepForPatch, bmKeptForPatch): a
//     transaction that got a block for a patch (14) keeps it pinned in one
//     of its few slots (vxWriterKeptSlots), with the shallower version it
//     patched and that version's image, so that its next levels patch the
//     same block again without the padlock (the rows of one transaction
//     going to the same data block and leaves). The block's count of such
//     slots (writerKept_) names them. While a slot is fresh, the version it
//     names is the block's newest, not empty, of its writer, with that
//     image mapped: every step that would change this makes the slot stale
//     first (a deeper level's own version, bmMakeWriter; a discard) or
//     gives the slot's pin back (a commit or rollback of a level holding a
//     version of the block, every outermost, write-through and rolled-back
//     level, the file's removal, the transaction's end). The pin keeps the
//     version in memory and its image where it is (5, 15: nothing is
//     written early or moved down while pinned); a write-through commit
//     of a transaction holding slots is left pending for its own thread
//     (C10's path), so only the writer's thread ever changes or reads its
//     slots. A get for a patch that finds a fresh slot whose version is of
//     a shallower level than the current one answers that image with no
//     pin of its own (an empty release handle) after the file's usability
//     check (6b, read from unusable_); the slot's pin holds it for the
//     caller's operation, since pins are only given back at level ends,
//     at the file's removal and at the transaction's end, and a slot
//     replaced by another block keeps its pin (writerRetired_) until the
//     next level end.
// 616. Held writes (bmGetBlockHeld, bmHeldForWrite, TvxHeldWrite): a read
//     of a block by the transaction that writes it notes, under the
//     padlock, the image of the block's newest version when that version
//     belongs to the transaction's current level, is not empty, has its
//     image and is not marked written early (15): the image a get for
//     write would answer at that moment, with nothing to change first
//     (bmMakeWriter makes no version, bmImageFor has no mark to clear).
//     The holder keeps the read's pin. A later write of the same block by
//     the same transaction on its own thread takes that image without the
//     padlock only while the level noted is still current, the
//     transaction's held epoch (617) is the one noted and the file is
//     usable (6b, read from unusable_); otherwise it takes the padlocked
//     get. The pin keeps the version's image where it is and the block
//     from being written early meanwhile (5, 15).
// 617. A transaction's held epoch (heldEpoch_) changes, under the padlock,
//     at every step that may end the noted version's being the block's
//     newest, non-empty version of its level with that image: every level
//     end, write-through commit, removal of a file it writes and the
//     transaction's end (each of them drops the writer's kept blocks,
//     bmDropWriterKept, which changes it), and every new newest version or
//     discard of a block it writes (bmStaleWriterKept, which changes it
//     for every block with a writer). A new level makes another level
//     current. The epoch is atomic: a file's removal may change it from
//     another thread.
// 618. A holder gives its pin back while its transaction lives and before
//     the file leaves the buffer manager, as any pin (5): the table cursor
//     forgets its hold at the end of each change, at its next read and
//     when it goes.
//
// Parked files: a table file whose table closed, kept with its cached
// blocks so that reopening the table finds them again (bmParkFile,
// bmUnparkFile, bmReviveFile, bmDropParkedFiles).
// P1. A parked file is closed (no share lock on the disk file, and no
//     handle but the one 110 lets it keep) and belongs to no table and no
//     transaction: it has no writer, no
//     write-back, no journal waiting for recovery, no journal lingering
//     over it unless it keeps its descriptor (journal invariant J19), no
//     snapshot link, and none of its blocks is changed, queued or pinned.
//     Its blocks stay on the tier lists and are evicted like any other
//     (7: dropped, read again when needed).
// P1a. Checked builds count, per file, what its read-only blocks hold: the
//     steps that set or clear a block's writer, newest changed version,
//     write-queue flag, first snapshot or first snapshot link count it in
//     holds_, every pin taken or released (a hit's pin once the hit keeps
//     it) in pins_. The checks of a park and of a revival read the counts
//     (bmBlocksHoldNothing) instead of walking every block of the file;
//     bmCheckInvariants walks all blocks and raises P1a where a count
//     differs from what the blocks hold.
// P2. A parked file is taken back only by its name, and its cached blocks
//     serve again only after bmReviveFile found the file on disk as the
//     cache left it: the header's signature, sequence number (every commit
//     stamps its sequence number there; the sequence grows across engines
//     through the folder's sequence file and the headers), block size and
//     used-block count as block 0 holds them (the first header bytes whole
//     when its image is mapped), the file's length and last-write time as
//     when it was parked. Otherwise every cached block of the file is
//     dropped before its first access, which reads the header again.
//     A last-write time is only as fine as the file system's clock tick,
//     and a commit whose sequence number is below the header's leaves the
//     header as it is, so another writer's in-place change in the same
//     tick as the last write would show nothing else. A file last written
//     less than the settle time (ParkSettleTime, 2 s) before it would be
//     parked is therefore parked only when, while this engine still had it
//     open for writing, its last-write time could be set one nanosecond
//     after that write's and read back so (bfMarkWriteTime; the length and
//     time a file is parked with are read from it just before its close,
//     which changes neither - or, when nothing wrote, cut or stamped the
//     file since its revival read them, taken from that reading: its
//     share lock denied other writers meanwhile): a
//     later write stamps the clock's tick at that moment - the tick of the
//     last write, or one at least a millisecond on, or a finer reading
//     taken after the mark - never that time. (A file system whose times
//     are coarser than a nanosecond, or that lets this engine set no time,
//     keeps the file unparked.) Writes while the table is open are not the
//     cache's to see: another engine opens the folder read only while
//     this one holds its sequence file.
// P3. A parked file with nothing cached but block 0 is freed: when it is
//     parked, and by the trim after an eviction freed one of its blocks -
//     except one a lingering journal covers, which stays until the chain
//     is checkpointed (J19). Every parked file is freed with the buffer
//     manager.
// P4. Whoever deletes, renames or replaces a table file drops its parked
//     file first (bmDropParkedFiles), so no block of a file that is gone
//     or another file under the same name is ever served. A dropped file
//     that a lingering journal covers has its chain checkpointed first,
//     once no other commit holds the chain's file (J19).
// P5. What the owner of a parked file derived from its blocks and left
//     with it (bfSetParkedState: a table's definition, its sub-engines) as
//     long as those blocks may serve: it goes with the parked file when that
//     is freed (P3, P4, the manager's end); bmReviveFile drops it whenever it
//     drops the blocks (an owner takes it back only after a revival that kept
//     them); a file bmParkFile keeps unparked loses it first, unlocked.
// 110. A parked file may keep its descriptor open without its share locks
//     (bfParkHandle; at most ParkedHandleLimit files at a time, the oldest
//     closing theirs first - but a file a lingering journal covers keeps
//     its own until its chain is checkpointed, J19), so other engines and processes open, lock,
//     replace and delete it as a closed file. Its reopen takes the
//     descriptor back only when the name, looked up just before, still
//     leads to that file (device and inode) and the open asks what it was
//     opened for; the locks are taken first and the file looked at after
//     them. That look shows no change since the park - the same size,
//     last-write and change time - only when the file system's clock had
//     already passed the change time by more than its tick when it was
//     parked (parkedSettled_): every later write, cut, time set or rename
//     stamps a later change time, which nobody can set. Then the revival
//     takes the header as cached without reading it; otherwise it reads
//     it as P2 says. A descriptor that is not taken back is closed and the
//     file opened anew.
// 130. A reopen may skip looking the name up when a settled park kept the
//     file's descriptor (bmKeptHandleIdentity): it then takes the
//     descriptor back only when the look after the locks shows the file
//     exactly as parked - device, inode, size, last-write and change time
//     and a link count above zero - and opens nothing else (the caller
//     goes the way with the look-up instead). Renaming, deleting or
//     linking the file, or another file renamed over its name, changes
//     its link count and so its change time, which 110 shows.
//
// 140. The committed images of files in memory that nothing of a
//     transaction touches (no writer, no snapshot link, no block with a
//     writer, a changed version, a queue entry or snapshots) may be set
//     outside any transaction (bmRestoreInMemory): each block below the
//     count of images given takes its image as committed image (a block
//     that holds it already keeps it), every later block reads as zeros
//     again (freed unless pinned, as an in-memory commit frees the blocks
//     it emptied), and the committed used-block count is the restored
//     header's. All or nothing: every check and allocation comes before the
//     first change, and the changes cannot fail. A reader's pinned image is
//     retired (5a) and hits are withdrawn first (H2), so kept blocks see
//     the change (K1). Such files are never written to disk and never
//     parked, so neither the journal nor the flush list has a part in it.
// 256. A block whose committed image is mapped and unpinned once its hit is
//     withdrawn (H2) takes the restored bytes in that image in place, with
//     no new image and no move in its list: nothing holds it (5a), and a
//     kept block reads through a hit pin (K1), so no reader sees the write.
//     A pinned block takes a new image as 140 says.
//
// 205. A file's use epoch (useEpoch_) starts at 1 and grows by one at each
//     check of a park (bmParkableSinceCheck), before the check reads a pin
//     count. A block takes the current epoch (usedEpoch_) and joins the
//     file's list of blocks used in it (firstUsed_) whenever it is pinned
//     under the padlock (bmPin), made a writer or published for hits - the
//     only ways a block comes to be pinned, changed, queued or given
//     snapshots; a block is on that list exactly while its epoch is the
//     file's. A hit pins only a block of the current epoch, and reads the
//     file's epoch again after its pin (H2's order): a check either sees
//     the hit's pin on a block of its list, or the hit fails. So every
//     block that may hold a pin, a writer, a version, a queue entry or a
//     snapshot at a check is on the list the check walks; the others were
//     found free of them by the check before (P1) or never had any. The
//     argument for a hit racing a check is at bmParkableSinceCheck.
// 225. A file whose park is refused while a block of it is still pinned
//     (an image handed out that its holder gives back later), and that
//     nothing else holds (no writer, write-back, version, queue entry,
//     snapshot, journal), is not removed: it is kept whole, closed and
//     parked by no name, in the manager's pinned files (pinnedFiles_,
//     bmKeepWhilePinned), and removed and freed only once none of its
//     blocks is pinned (looked at by the next park and drop of parked
//     files; the manager's end frees them all). A late release therefore
//     never touches freed memory (5). A refused file held by more than
//     pins leaves its blocks as its removal always did.
// 285. A refused park (225) of a file that a transaction or a snapshot
//     also holds, or whose close failed, keeps the pinned file as well:
//     first everything but the pins goes as the file's removal would drop
//     it (the writer's kept blocks, queue entries, versions, snapshots and
//     snapshot links, the file's place in its writer's list), and the
//     image of each dropped version or snapshot of a pinned block, which
//     the pin may have handed out, is retired with that block (5a) until
//     its pins are back. The file is then what 225 keeps. Only a write-back
//     still running or a journal covering the file (the flush thread and
//     the journal slot name the file) leave it to its removal.
// 226. A file that one check of a park (205) refused is never checked
//     again: bmParkFile removes it or keeps it for its pins (225) and
//     nobody takes it back. So every block off a file's use list was found
//     free by a check that let the file park, as 205 needs.
// 552. The blocks a check of a park walked (those of the epoch it ended)
//     stay listed as the file's blocks used before the check
//     (firstPrevUsed_, linked through the same links; a block is on that
//     list exactly while its epoch is the file's prevEpoch_, never 0) until
//     the next check, its revival or their freeing (bmUnnoteUsed). A
//     revival that finds the parked file current (bmReviveFile, padlock
//     held, nobody else has the file) puts them back on the list of the
//     current epoch (bmNoteUsed, marked renoted_ with the hit pins taken so
//     far): hits of the reopened table find the blocks its last use took
//     without the padlock, and the next check walks them, as 205 needs
//     (being on that list only makes a check look at a block). That check
//     keeps of them only those used since - a hit pin came, or a padlocked
//     use cleared the mark - and gives the others epoch 0 (off every list,
//     found free by it), so the list is the last use's, not every use's
//     since the file was first parked. A failed revival removes the file,
//     its blocks and the list.
//
// The hit path: a cached get that takes no padlock (bmGetBlock, bmTryHit).
// H1. A read-only block is pinned without the padlock only through its hit
//     image (hitImage_), which is published (bmPublishHit, padlock held) only
//     while the block is CLEAN with its committed image mapped in tier 2:
//     not block 0, not empty, no writer, not queued, accounted and on the
//     main list of tier 2, not tracked there, its file usable (6b). The
//     published address is the committed image's.
// H2. Every padlocked step that would change what H1 requires, or that
//     decides by the pin count, withdraws the hit image first (bmWithdrawHit,
//     a sequentially consistent store) and reads the pin count after it:
//     eviction (bmEvictReadOnly), a writer (bmMakeWriter), snapshots kept
//     (bmKeepSnapshots), a new committed image (bmReplaceImage), freeing
//     (bmFreeBlock) and every change of tier or list (boTouch outside a
//     hit). A hit pins (hitPinned_, sequentially consistent) and then reads
//     the hit image again: either the withdrawing step sees the pin, or the
//     hit sees no image, gives its pin back and takes the padlocked path.
//     So 5 and 5a hold for pins taken without the padlock as well.
// H3. The pin count is pins taken under the padlock plus pins taken by hits,
//     less the releases of both kinds; the releases are read first, so that
//     a count read without the padlock may be too high, never too low.
// H4. A thread that looks up a block without the padlock does so inside a
//     hit section (its slot in the process's table of hit sections is odd).
//     Read-only blocks and lookup nodes unhooked under the padlock are not
//     freed at once but put aside (limbo_); they are freed only after every
//     section that was open when they were unhooked has ended
//     (bmDrainLimbo: a process-wide memory barrier, then a wait for the odd
//     slots), so a hit never touches freed memory. Their units and
//     bookkeeping bytes leave the counts when they are unhooked; at most
//     vxLimboLimit of them wait at a time, except while a file's blocks
//     are removed (bmRemoveFile), which drains once at its end.
// 592. A hit that finds a published block (H1) of an earlier use epoch than
//     its file's (205: not used since the last check of a park, say an
//     index's leaves another statement read) leaves its hit section and
//     takes the padlock for that block alone (bmHitNoting): it looks the
//     block up again, and while the block still publishes its image (no
//     withdrawal runs under the padlock, H2) it puts it on the current
//     epoch's list (bmNoteUsed) and pins it as a hit (hitPinned_), which
//     is released and counted as every hit (H3, H5). No check runs under
//     the padlock, so the next check walks the block and sees the pin, as
//     205 needs; none of the padlocked get's other work (trim, list
//     touch, publication) is due for a block that already publishes its
//     image. A block without a published image takes the padlocked get.
// H5. A hit is counted when it is released (hitUnpinned_) and folded into
//     the statistics and the lists under the padlock (bmFoldHits): before
//     any change of the block's tier or list (boTouch), before it is freed,
//     when an eviction pass meets it (then it counts as just used and moves
//     to the newest end instead of being evicted), and before the
//     statistics are read or checked. Every hit is taken in tier 2 under the
//     block's kind and is counted there: the counts stay exact; the order of
//     the main list is that of the padlocked touches and folds.
//
// States of one block (a read-only block and the versions it anchors), with
// the operations that move between them:
//
//   not cached --bmGetBlock / bmGetHeaderBlock / bmGetNewBlock--> CLEAN
//   CLEAN    committed version only; image resident, spilled or absent
//            --get for write (bmMakeWriter)-------------------> CHANGED
//            --TryEvict, nothing refers to it------------------> not cached
//            --TryEvict, versions or snapshots remain----------> CLEAN, no image
//   CHANGED  writer set, one changed version per level written
//            --get for write on a deeper level-----------------> CHANGED (+1 version)
//            --bmRollbackBlock, versions remain----------------> CHANGED (-1 version)
//            --bmRollbackBlock, none remain--------------------> CLEAN
//            --bmRollbackBlock, empty block made by the writer---> not cached
//            --bmCommitBlock (snapshots kept first)------------> QUEUED
//   QUEUED   committed version waits in the file's write queue
//            --TvxBaseFile.WritePendingBlocks------------------> CLEAN
//            --TvxBaseFile.ReleaseQueuedBlocks-----------------> CLEAN (image of the
//                                     newest snapshot, or no image: read again)
//   any      --bmRemoveFile------------------------------------> not cached
//
// States of a cache block (the memory tier of one version's image),
// TvxCacheBlock.SetState:
//
//   2 mapped    --unmap-----------------------------------------> 1 allocated
//   1 allocated --map-------------------------------------------> 2 mapped
//   2 mapped    --store in the temporary storage, free memory----> 0 stored
//   0 stored    --allocate, read back (frees the temporary place)-> 2 mapped
//   1 -> 0 and 0 -> 1 pass through 2. Reading an image always moves it to 2.
//   Tier 1 exists for memory managers that keep pages outside the address
//   space; here it only withdraws the image's address.
//
// Snapshot links: a file snapshot link lives from the snapshot transaction's
// first access to the file until the transaction ends; a block snapshot
// lives while a block snapshot link refers to it.
//
// Linux notes: block images come from the engine's allocator; the memory
// figures stand for GlobalMemoryStatusEx (vxosMemoryStatus.h).
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vxllLists.h"
#include "vxsrBytes.h"
#include "vxllObjects.h"
#include "vxllSync.h"
#include "vxosFile.h"
#include "vxosStringList.h"
#include "vxsrExceptions.h"

class TvxBaseFile;
class TvxBaseWin32File;
class TvxBufferManager;
class TvxBlockObject;
class TvxReadOnlyBlock;
class TvxModifiedBlock;
class TvxBlockSnapShot;
class TvxBlockSnapShotLink;
class TvxFileSnapShotLink;
class TvxBaseTransaction;
class TvxBaseTransactionLevel;
class TvxBaseTempStorage;
class TvxCacheBlock;
class TvxBaseFileHeaderAccessFactory;
class TvxBaseFileHeaderAccess;
class TvxBlockAccess;
class TvxBaseJournalEngine;
class TvxFlushList;
class TvxJournalSlot;
class TvxDataDictionary;
struct TvxLookupNode;

VX_DECLARE_EXCEPTION(EvxBufferManagerException, EvxServerException);
VX_DECLARE_EXCEPTION(EvxBaseFileException, EvxServerOSException);
VX_DECLARE_EXCEPTION(EvxFileHeaderAccessException, EvxServerException);

// ---- block geometry ---------------------------------------------------------------------
// Block-size codes 0..4 stand for 4, 8, 16, 32 and 64 KB; block n starts at
// byte n shifted left by the code's shift.
constexpr uint8_t vxMaxBlockSizeCode = 4;
constexpr int32_t vxMaxBlockSize = 65536;
constexpr int32_t vxCacheUnitSize = 4096;
inline constexpr int32_t vxBlockShift(uint8_t code) { return 12 + code; }
inline constexpr int32_t vxBlockSize(uint8_t code) { return int32_t{1} << vxBlockShift(code); }
// Cache units (4 KB) of one block of the code.
inline constexpr int32_t vxBlockUnits(uint8_t code) { return int32_t{1} << code; }
inline constexpr int64_t vxBlockOffset(uint32_t block, uint8_t code) {
  return static_cast<int64_t>(block) << vxBlockShift(code);
}

// Read-ahead (buffer manager invariant 16): the first run, the largest
// read, how far past the blocks of its last miss the next one may lie to
// continue a run, and the runs a file follows at once (a pass over data
// blocks beside an index walk).
constexpr uint32_t vxReadAheadFirst = 4;
constexpr int32_t vxReadAheadBytes = 256 * 1024;
constexpr uint32_t vxReadAheadGap = 16;
constexpr size_t vxReadAheadRuns = 4;
// Read clusters (buffer manager invariant 472): the aligned span of file a
// miss that continues no run reads its neighbours from.
constexpr int32_t vxClusterBytes = 64 * 1024;

// File flags (TvxBaseFile.GetFlags).
constexpr uint8_t vxFileInMemory = 1;      // no operating-system file behind it
constexpr uint8_t vxFileNoFlushThread = 4;  // never handed to the flush thread; no rollback copy
constexpr uint8_t vxFileReplicate = 8;      // written blocks are announced to the replication log

// How a file is opened (TvxBaseFile.Open) ...
enum class TvxOpenMode : uint8_t { Read = 0, Write = 1, ReadWrite = 2 };
// ... and what other opens of it may do meanwhile: nothing, read, or read
// and write. The values are the file's open-state bytes (any share value
// other than 0 and 2 lets others read and write).
enum class TvxShareMode : uint8_t { Exclusive = 0, Read = 2, ReadWrite = 3 };

// Encryption kinds of a file's engine.
constexpr uint8_t vxEncryptionUser = 0;
constexpr uint8_t vxEncryptionServer = 1;

// Pass phrases offered when a file's encryption engine is created.
using TvxPassPhrases = std::vector<std::string>;

// ---- collaborators declared here, implemented elsewhere ----------------------------------

// What a file needs of its encryption engine: every block except block 0
// passes through it on the way to and from disk. The encryption engines
// implement it; a plain file has none.
class IvxFileEncryption {
 public:
  virtual ~IvxFileEncryption() = default;
  // Encrypts `size` bytes of `source` into `dest`; the source stays plain.
  virtual void EncryptBlock(const void* source, void* dest, int64_t offset, int32_t size) = 0;
  // Decrypts in place; a damaged block raises 8962.
  virtual void DecryptBlock(void* buffer, int32_t size, int64_t offset) = 0;
};

// Creates the encryption engine named `name` for a file: creating a new
// file initialises the key check data, opening one verifies a pass phrase
// against it (keyCheckData may be null for files without a key check area).
// Filled in by the encryption engines' start-up; while it is empty a file
// that names an engine cannot be opened (15503). The caller owns the result.
using TvxCreateFileEncryptionProc = IvxFileEncryption* (*)(const std::string& name, const TvxPassPhrases& phrases,
                                                          uint8_t kind, bool creating, uint8_t* keyCheckData);
extern TvxCreateFileEncryptionProc vxCreateFileEncryptionHook;

// Receiver of written blocks for replication. The storage engine never
// creates one; when a buffer manager has one, commits announce to it.
class IvxReplicationLog {
 public:
  virtual ~IvxReplicationLog() = default;
  virtual void BeginTransaction(uint64_t sequence) = 0;
  virtual void BeginFile(int32_t id, const std::string& table, const std::string& extension, uint8_t blockSizeCode) = 0;
  // `image` as written (encrypted for an encrypted file), `version` the
  // block's 64-bit sequence number.
  virtual void BlockWritten(uint32_t block, const void* image, int32_t size, uint64_t version) = 0;
  virtual void EndFile() = 0;
  virtual void EndTransaction() = 0;
};

// ---- header access factories ---------------------------------------------------------
// Base of the per-file objects that know a header format: created for the
// signature in the first four bytes of block 0, they check every block's
// header when it is read or written. The header formats derive from it.
class TvxBaseFileHeaderAccessFactory : public TvxObject {
  VX_CLASS_INFO(TvxBaseFileHeaderAccessFactory, TvxObject)
 public:
  // newSignature: the signature of a file being created, empty when an
  // existing file is opened; header: block 0's image.
  TvxBaseFileHeaderAccessFactory(std::string_view newSignature, TvxBaseFile* file, uint8_t* header);
  TvxBaseFileHeaderAccessFactory(const TvxBaseFileHeaderAccessFactory&) = delete;
  TvxBaseFileHeaderAccessFactory& operator=(const TvxBaseFileHeaderAccessFactory&) = delete;

  // The block number stored in `image` must be `block` (owner 0 also
  // accepts a stored 0), else 8962.
  virtual void CheckBlockHeader(const uint8_t* image, uint32_t block, int32_t owner) const;
  // Run before every block is written: the stored number must be `block`, else 8962.
  virtual void CheckBlockNumber(const uint8_t* image, uint32_t block) const;
  virtual int32_t GetBlockOwnerID(const uint8_t* image) const { return 0; }
  // Used-block count stored in a header image.
  virtual uint32_t GetUsedBlocks(const uint8_t* header) const = 0;
  // Address of the encryption engine's key check data in a header image, or null.
  virtual uint8_t* GetKeyCheckData(uint8_t* header) const { return nullptr; }
  // A new header access of the format's class for `access`, not yet loaded
  // (the format's HeaderAccessClass); formats without header access raise 12289.
  virtual TvxBaseFileHeaderAccess* HeaderAccessClass(TvxBaseTransaction* transaction, bool forWrite,
                                                     TvxBlockAccess* access);
  // A header access of the format with its header loaded (pinned); the
  // caller owns it, freeing it releases the header.
  virtual TvxBaseFileHeaderAccess* CreateHeaderAccess(TvxBaseTransaction* transaction, bool forWrite,
                                                      TvxBlockAccess* access);
  TvxBaseFile* File() const { return file_; }
  // Whether `image` passes CheckBlockHeader, told without the virtual call:
  // only for a format whose check is exactly the number check above and,
  // for an owner other than 0, the owner identifier at the block's usable
  // size (U) equal to it. False means: call CheckBlockHeader (it raises for
  // a bad block, and decides for formats that check otherwise).
  bool PassesBlockHeader(const uint8_t* image, uint32_t block, int32_t owner) const;

 protected:
  TvxBaseFile* file_;  // not owned
  bool ownerAtUsableSize_ = false;  // set by the format that checks so
};

// Creates the factory of one header format.
using TvxCreateHeaderAccessFactoryProc = TvxBaseFileHeaderAccessFactory* (*)(std::string_view newSignature,
                                                                              TvxBaseFile* file, uint8_t* header);
// The class of a header format as the registry keeps it: its virtual
// constructor and its two class-level methods.
struct TvxHeaderAccessFactoryClass {
  TvxCreateHeaderAccessFactoryProc Create = nullptr;
  // May a table of `dictionary` use the format (creating: for a new file)?
  // Raises when not; null accepts.
  void (*CheckUse)(const TvxDataDictionary* dictionary, bool creating) = nullptr;
  // Bytes the format keeps at the end of every block's usable area; null: 0.
  int32_t (*GetTrailerSize)() = nullptr;
};
// Registers a format under its 4-character signature (a duplicate raises).
void vxRegisterHeaderAccessFactory(const TvxHeaderAccessFactoryClass& cls, std::string_view signature);
// The same for a format whose class-level methods are the defaults.
void vxRegisterHeaderAccessFactory(TvxCreateHeaderAccessFactoryProc create, std::string_view signature);
// Removes every registration of `create`.
void vxUnregisterHeaderAccessFactory(TvxCreateHeaderAccessFactoryProc create);
// Creates the factory for `newSignature`, or for the first four bytes of
// `header` when it is empty: 15414 without any registration, 9992 for an
// unknown signature. The caller owns the result.
TvxBaseFileHeaderAccessFactory* vxCreateHeaderAccessFactory(std::string_view newSignature, uint8_t* header,
                                                            TvxBaseFile* file);
// Checks that the dictionary's header signature may be used (15414 without
// registrations, 15504 for an unregistered signature, else the format's CheckUse).
void vxCheckHeaderSignature(const TvxDataDictionary* dictionary, bool creating);
// The trailer size of the format `signature` (15414, 15504 as above).
int32_t vxGetBlockTrailerSize(std::string_view signature);

// ---- temporary storage classes ----------------------------------------------------------
// Creates a temporary storage in `path`; the caller owns it.
using TvxCreateTempStorageProc = TvxBaseTempStorage* (*)(const std::string& path);

// ---- release handles ------------------------------------------------------------------
// Comes with every image the buffer manager hands out; the block stays
// pinned until Release is called or the handle goes (its destructor
// releases). Move-only: moving hands the pin over, a moved-from handle
// holds nothing. Releasing twice is harmless.
class TvxReleaseHandle {
 public:
  TvxReleaseHandle() = default;
  ~TvxReleaseHandle() { Release(); }
  TvxReleaseHandle(const TvxReleaseHandle&) = delete;
  TvxReleaseHandle& operator=(const TvxReleaseHandle&) = delete;
  TvxReleaseHandle(TvxReleaseHandle&& other) noexcept : Block(other.Block), Hit(other.Hit) {
    other.Block = nullptr;
    other.Hit = false;
  }
  // Releases what this handle held, then takes `other`'s pin.
  TvxReleaseHandle& operator=(TvxReleaseHandle&& other) noexcept {
    if (this != &other) {
      Release();
      Block = other.Block;
      Hit = other.Hit;
      other.Block = nullptr;
      other.Hit = false;
    }
    return *this;
  }

  inline void Release() noexcept;
  // Releases and clears the caller's image pointer.
  template <class T>
  void Release(T*& image) noexcept {
    Release();
    image = nullptr;
  }
  explicit operator bool() const { return Block != nullptr; }

  TvxReadOnlyBlock* Block = nullptr;  // the pinned block (set by the buffer manager)
  bool Hit = false;                   // pinned by a hit without the padlock (H1)
};

// Many images held at once (sub-engines walking many blocks). Owns its
// entries; destruction releases them all.
class TvxReleaseList : public TvxList {
  VX_CLASS_INFO(TvxReleaseList, TvxList)
 public:
  TvxReleaseList() = default;
  ~TvxReleaseList() override;
  // Keeps `release` (taken over: the caller's handle is cleared) for `image`.
  void Add(uint8_t* image, TvxReleaseHandle& release);
  // Releases every image and empties the list.
  void ReleaseAll() noexcept;

 private:
  using TvxList::Add;
};

// ---- kept blocks --------------------------------------------------------------------------
// A block a reader keeps pinned between its calls (a sequential walk's data
// block, an index walk's leaf; one keeper per reader, used by one thread at
// a time), registered with the sub-engine that reads it (its owner).
// K1. It holds a pin only as a hit pin (H1) and uses the kept image only
//     while bmHeldHitImage confirms it: a kept block answers what a new hit
//     would, so its reader sees every change, commit and rollback as one
//     that keeps nothing. Readers that may not take hits (snapshots, reads
//     for writing) use no kept image.
// K2. While it holds a pin it is registered with its owner; the owner gives
//     the pin back when it goes (before its files leave the buffer manager),
//     and Forget gives it back and unregisters.
class TvxKeptBlockOwner;

class TvxKeptBlock {
 public:
  TvxKeptBlock() = default;
  ~TvxKeptBlock() { Forget(); }
  TvxKeptBlock(const TvxKeptBlock&) = delete;
  TvxKeptBlock& operator=(const TvxKeptBlock&) = delete;

  // Gives the pin back (K2). Inline for the common case of a keeper that
  // holds nothing (an index path forgets all its places when it goes).
  void Forget() noexcept {
    if (owner_) kbForgetHeld();
  }
  // The kept image of `block` of `owner` while K1 confirms it, else null.
  const uint8_t* Image(const TvxKeptBlockOwner* owner, uint32_t block) const noexcept;
  // Keeps `held` (a pin of `block` at `image`; taken over when it is a hit
  // pin) instead of what was kept before; any other pin is not kept and
  // stays with the caller, and what was kept before is given back.
  void Keep(TvxKeptBlockOwner* owner, uint32_t block, const uint8_t* image, TvxReleaseHandle& held);
  bool Holds() const noexcept { return owner_ != nullptr; }
  // The block kept, 0 when none.
  uint32_t Block() const noexcept { return owner_ != nullptr ? block_ : 0; }

 private:
  friend class TvxKeptBlockOwner;
  void kbForgetHeld() noexcept;
  TvxKeptBlockOwner* owner_ = nullptr;  // K2: set exactly while a pin is held
  TvxReleaseHandle held_;
  uint32_t block_ = 0;
  const uint8_t* image_ = nullptr;
};

// The registry of the blocks kept from one sub-engine (K2).
class TvxKeptBlockOwner {
 public:
  TvxKeptBlockOwner() = default;
  // Gives back the pins of every keeper still registered (K2).
  ~TvxKeptBlockOwner();
  TvxKeptBlockOwner(const TvxKeptBlockOwner&) = delete;
  TvxKeptBlockOwner& operator=(const TvxKeptBlockOwner&) = delete;

 private:
  friend class TvxKeptBlock;
  TvxPadlock keptLock_;                // guards kept_
  std::vector<TvxKeptBlock*> kept_;    // K2: the keepers holding a pin of this owner's blocks
};

// ---- held writes ----------------------------------------------------------------------------
// The data block of a record its transaction read in order to change it
// next, kept pinned with the image a write of it would answer (invariants
// 616-618). Used by the transaction's thread alone.
class TvxHeldWrite {
 public:
  TvxHeldWrite() = default;
  TvxHeldWrite(const TvxHeldWrite&) = delete;
  TvxHeldWrite& operator=(const TvxHeldWrite&) = delete;
  // Gives the pin back (618).
  void Forget() noexcept {
    noted_ = false;
    handle_.Release();
  }
  // Keeps `release` (the pin of the read that noted the image; taken over)
  // when the read noted one, else leaves it with the caller.
  void Take(TvxReleaseHandle& release) noexcept {
    if (noted_ && release) handle_ = std::move(release);
    noted_ = false;
  }
  bool Holds() const noexcept { return static_cast<bool>(handle_); }

 private:
  friend class TvxBufferManager;
  TvxReleaseHandle handle_;
  bool noted_ = false;  // set by the read, until Take
  TvxBaseFile* file_ = nullptr;
  TvxBaseTransaction* transaction_ = nullptr;
  TvxBaseTransactionLevel* level_ = nullptr;
  uint32_t block_ = 0;
  uint32_t epoch_ = 0;
  uint8_t* image_ = nullptr;
};

// ---- files --------------------------------------------------------------------------------
// What a file's owner keeps with the file while it is parked (P5).
class TvxParkedFileState {
 public:
  virtual ~TvxParkedFileState() = default;
};

// Abstract file of the storage engine (table files, journals, the folder's
// configuration file). The implementations over the operating system live in
// vxsrFileImplWin32.h. A file is created closed, opened, read and written
// block by block through the buffer manager and closed by its owner before
// it is freed.
class TvxBaseFile : public TvxObject {
  VX_CLASS_INFO(TvxBaseFile, TvxObject)
 public:
  TvxBaseFile();
  // Leaves nothing behind in the buffer manager: snapshot links are freed
  // under its padlock. The owner closes the file and removes it from the
  // buffer manager (bmRemoveFile) before freeing it.
  ~TvxBaseFile() override;
  TvxBaseFile(const TvxBaseFile&) = delete;
  TvxBaseFile& operator=(const TvxBaseFile&) = delete;
  // The file over the operating system that counts its writes and keeps
  // what a park and a revival looked at (P2, 110), else null: asked at
  // every park and revival, without a cast's walk of the class tree.
  virtual TvxBaseWin32File* bfCountedFile() noexcept { return nullptr; }

  // The absolute form of `name`: relative names are taken from the folder
  // path (made absolute and stored first).
  virtual std::string ExpandFileName(const std::string& name);
  // Closes the handle(s); a file whose open failed only forgets that error.
  virtual void Close() = 0;
  virtual bool IsOpen() = 0;
  // Sorts the write queue (new blocks, existing blocks, blocks 0-2, each in
  // block order) and grows the file ahead of the writes.
  virtual void PrepareQueuedBlocks() = 0;
  // Writes the queue in its order; flushNow forces the data to disk at
  // once, otherwise the flush thread does it later. `log` may be null.
  virtual void WritePendingBlocks(bool flushNow, IvxReplicationLog* log) = 0;
  // Opens the file for `mode`, letting other opens do `share` meanwhile.
  virtual void Open(TvxOpenMode mode, TvxShareMode share, bool writeThrough, bool create) = 0;
  // Size of the file; moves the current position to the end.
  virtual int64_t GetSize() = 0;
  virtual int64_t GetFileLength() = 0;
  // Raw I/O at the current position (which advances) or at an offset.
  // The plain forms answer the bytes moved; the exact forms raise when fewer moved.
  virtual int32_t Read(int32_t count, void* buffer) = 0;
  virtual void ReadExact(int32_t count, void* buffer) = 0;
  virtual int32_t ReadAt(int32_t count, void* buffer, int64_t offset) = 0;
  virtual void ReadAtExact(int32_t count, void* buffer, int64_t offset) = 0;
  virtual void WriteExact(int32_t count, const void* buffer) = 0;
  virtual void WriteAtExact(int32_t count, const void* buffer, int64_t offset) = 0;
  // Cuts or extends the file to `length` bytes (raises 9218; 12289 where
  // the file cannot).
  virtual void SetFileLength(int64_t length);
  // Largest file the volume holds; 0 when no limit is known.
  virtual int64_t GetMaxFileSize() = 0;
  // Whole blocks through the encryption engine (never for offset 0).
  virtual void ReadBlockAt(int32_t size, void* buffer, int64_t offset) = 0;
  virtual void WriteBlockAt(int32_t size, const void* buffer, int64_t offset) = 0;
  // Reads `block` into its cache memory and counts a block read.
  virtual void ReadBlock(TvxReadOnlyBlock* block) = 0;
  // Read-ahead and read clusters (invariants 16, 472): reads the `count`
  // blocks from `first` on with one read, each into its entry of `images`
  // (a block's size each; a null entry's bytes are read and dropped),
  // decrypted at its own offset.
  // Answers how many blocks from `first` on were read whole and decrypted:
  // at least 1, for the first block raises as ReadBlock does. Counts a
  // block read for each image filled. The base class reads the first
  // block alone.
  virtual uint32_t bfReadRun(uint32_t first, uint32_t count, uint8_t* const* images);
  // Marks `block` queued and appends it to the write queue.
  virtual void QueueBlockWrite(TvxReadOnlyBlock* block) = 0;
  // Gives every queued block back to the cache as the file holds it and
  // empties the queue (after a failed commit preparation or write).
  virtual void ReleaseQueuedBlocks() = 0;
  // Writes the queue in its order without forcing it to disk and without
  // handing the file to the flush thread: a lingering journal covers the
  // writes (J13). Files that cannot do that force them to disk at once.
  virtual void bfWriteQueued(IvxReplicationLog* log) { WritePendingBlocks(true, log); }
  // Retires a lingering journal that covers this file (J15) before the file
  // is closed or freed: every file it covers is forced to disk and the
  // journal made useless; should that fail, the file waits for recovery
  // (6b). Takes the buffer manager's padlock; never raises.
  void bfRetireLingering() noexcept;
  // Writes what is queued and forces the file to disk (WritePendingBlocks
  // with flushNow); a parked file covered by a lingering journal is forced
  // through the descriptor it kept (J19). Raises the file's write failure.
  virtual void bfForceToDisk() { WritePendingBlocks(true, nullptr); }
  // May the buffer manager write new blocks of this file before their
  // commit (invariant 15)? Not in the base.
  virtual bool bfCanWriteEarly() const { return false; }
  // Writes `count` consecutive blocks from `first` on, block i from
  // images[i] (through the encryption engine), without forcing them to
  // disk (invariant 15; only where bfCanWriteEarly answers true). Raises
  // the file's write failure.
  virtual void bfWriteEarly(uint32_t first, const uint8_t* const* images, int32_t count);
  // The file is known to be on disk: forced to disk since it was opened.
  // Only such files are covered by a lingering journal (J13): recovery must
  // find them, also when their creation never reached the disk otherwise.
  bool bfIsOnDisk() const { return onDisk_.load(std::memory_order_acquire); }

  // P2: the file's length (as GetFileLength, raising as it does) and its
  // last-write time as the file system tells it, in one look where the
  // file system can; `timeError` is the error number when it cannot tell
  // the time (which is 0 then). The base class asks GetFileLength and the
  // time by the file's name.
  virtual int64_t bfLengthAndWriteTime(int64_t& time, int32_t& timeError);
  // P2: a file this engine has open for writing whose last write (at
  // `last`, as bfLengthAndWriteTime told it) is less than `settle` ns old
  // gets a last-write time one nanosecond after that write's, which no
  // later write can stamp; answers true with it when the file system kept
  // it exactly. False (nothing changed, or a time coarser than a
  // nanosecond) otherwise; never raises. The base class cannot.
  virtual bool bfMarkWriteTime(int64_t settle, int64_t last, int64_t& time) noexcept { return false; }
  // The caller found the file's name on disk just now, with its read-only
  // attribute: the next Open (not creating) takes that instead of asking
  // the file system again.
  // The identity it found (110) tells whether a descriptor kept while
  // the file was parked still names that file.
  // With `keptOnly` (130) the name was not looked up: `found` is the file
  // as its settled park left it, and the next Open takes the kept
  // descriptor back or raises 10024, opening nothing.
  void bfSetFoundOnDisk(const vxos::TFileAttributes& found, bool keptOnly = false) {
    foundReadOnly_ = found.ReadOnly ? 1 : 0;
    foundIdentity_ = found.Identity;
    foundKeptOnly_ = keptOnly;
  }
  // 110: gives up the share locks and keeps the descriptor instead of
  // closing the file (as Close, with the lingering journal retired and the
  // flush queue left); false when it cannot (the caller closes it then).
  virtual bool bfParkHandle() noexcept { return false; }
  // Closes a descriptor bfParkHandle kept; never raises.
  virtual void bfCloseParkedHandle() noexcept {}
  virtual bool bfHoldsParkedHandle() const { return false; }

  // P5: what the owner derived from the file's blocks, kept with the file
  // while it is parked; set before bmParkFile, taken back after a
  // bmReviveFile that kept the blocks (null otherwise).
  void bfSetParkedState(std::unique_ptr<TvxParkedFileState> state) { parkedState_ = std::move(state); }
  std::unique_ptr<TvxParkedFileState> bfTakeParkedState() { return std::move(parkedState_); }

  // File length in blocks.
  uint32_t GetBlockCount();
  // Calls `callback` for every block 0 .. count-1 with its image (plain),
  // or with a null buffer when the block could not be read; stops when the
  // callback answers 1 and answers the last result. Checks the thread's
  // deadline (which the caller has set) before every block: 15461.
  using TvxForEachBlockProc = int32_t (*)(void* context, void* argument, uint32_t block, const uint8_t* buffer);
  int32_t ForEachBlock(TvxForEachBlockProc callback, void* context, void* argument);

  // Header of the file on first access (inside bmGetHeaderBlock) or of a new file.
  void bfReadHeader(const TvxPassPhrases& phrases);
  void bfCreateHeader(TvxBaseTransaction* transaction, const TvxPassPhrases& phrases, std::string_view signature);

  // ---- properties ----
  const std::string& GetFileName() const { return fileName_; }
  void SetFileName(const std::string& name) {
    fileName_ = name;
    plainName_ = false;
  }
  const std::string& GetFolderPath() const { return folderPath_; }
  void SetFolderPath(const std::string& path) { folderPath_ = path; }
  // Read when the file could only be opened for reading.
  TvxOpenMode GetOpenMode() const { return openMode_; }
  TvxShareMode GetShareMode() const { return shareMode_; }
  bool GetWriteThrough() const { return writeThrough_; }
  std::string GetHeaderSignature() const { return std::string(headerSignature_, 4); }
  const std::string& GetEncryptionEngineName() const { return encryptionEngineName_; }
  void SetEncryptionEngineName(const std::string& name) { encryptionEngineName_ = name; }
  const std::string& GetStreamEngineName() const { return streamEngineName_; }
  void SetStreamEngineName(const std::string& name) { streamEngineName_ = name; }
  int32_t GetCreatorVersion() const { return creatorVersion_; }
  void SetCreatorVersion(int32_t version) { creatorVersion_ = version; }
  uint8_t GetEncryptionKind() const { return encryptionKind_; }
  void SetEncryptionKind(uint8_t kind) { encryptionKind_ = kind; }
  uint8_t GetFlags() const { return flags_; }
  void SetFlags(uint8_t flags) { flags_ = flags; }
  bool IsInMemory() const { return flags_ & vxFileInMemory; }
  // Flags 4 without 1: no rollback copy of committed images is kept.
  bool bfNoRollbackCopy() const { return (flags_ & (vxFileInMemory | vxFileNoFlushThread)) == vxFileNoFlushThread; }
  IvxFileEncryption* GetEncryption() const { return encryption_.get(); }
  // Takes ownership of `engine` (null: plain file).
  void SetEncryption(IvxFileEncryption* engine) { encryption_.reset(engine); }
  TvxBufferManager* GetBufferManager() const { return bufferManager_; }
  void SetBufferManager(TvxBufferManager* bm) { bufferManager_ = bm; }
  TvxBaseFileHeaderAccessFactory* GetHeaderAccessFactory() const { return headerFactory_.get(); }
  // Takes ownership of `factory`.
  void SetHeaderAccessFactory(TvxBaseFileHeaderAccessFactory* factory) { headerFactory_.reset(factory); }
  uint8_t GetBlockSizeCode() const { return blockSizeCode_; }
  // 0..4; other values raise 8961.
  void SetBlockSizeCode(uint8_t code);
  int32_t GetBlockSize() const { return vxBlockSize(blockSizeCode_); }
  int32_t GetBlockShift() const { return vxBlockShift(blockSizeCode_); }
  uint32_t GetMaxBlockCount() const { return maxBlockCount_; }
  int32_t GetInitialSize() const { return initialSize_; }
  void SetInitialSize(int32_t blocks) { initialSize_ = blocks; }
  int32_t GetGrowthSize() const { return growthSize_; }
  void SetGrowthSize(int32_t blocks) { growthSize_ = blocks; }
  // The highest block owner the table's dictionary handed out; the block
  // checks before a write read it on the writing thread, while the table
  // raises it when it adds a sub-engine.
  int32_t GetHighestOwnerID() const { return highestOwnerId_.load(std::memory_order_acquire); }
  void SetHighestOwnerID(int32_t id) { highestOwnerId_.store(id, std::memory_order_release); }
  void SetReplicationIdentity(int32_t id, const std::string& table, const std::string& extension);
  int32_t GetUsableSize() const { return usableSize_; }
  void SetUsableSize(int32_t bytes) { usableSize_ = bytes; }
  uint32_t GetCommittedUsedBlocks() const { return committedUsedBlocks_; }
  void SetCommittedUsedBlocks(uint32_t count) { committedUsedBlocks_ = count; }
  uint32_t GetWriterUsedBlocks() const { return writerUsedBlocks_; }
  void SetWriterUsedBlocks(uint32_t count) { writerUsedBlocks_ = count; }
  TvxBaseTransaction* GetWriter() const { return writer_; }
  TvxBaseTransactionLevel* GetWriterLevel() const { return writerLevel_; }
  // The next file of the writer's file list.
  TvxBaseFile* GetNextInWriter() const { return nextInWriter_; }
  uint32_t GetSnapshotCounter() const { return snapshotCounter_; }
  // The file snapshot link of a snapshot transaction, or null.
  TvxFileSnapShotLink* GetSnapshotLink(int32_t snapshotId) const;
  // Optional counter of kept block snapshots (not owned; one higher per live snapshot).
  void SetKeptSnapshotCounter(std::atomic<int32_t>* counter) { keptSnapshots_ = counter; }
  // The temporary storage the file's evicted blocks go to (the manager's).
  TvxBaseTempStorage* bfGetTempStorage() const;
  // A commit's write-back of this file is running (invariant 6a; padlock held).
  bool bfWritingBack() const;
  // The journal a failed commit left for recovery, empty when the file is
  // usable (invariant 6b; padlock held).
  const std::string& bfGetRecoveryJournal() const;
  // Raises 9218 when the file waits for the recovery of a failed commit (6b).
  void bfCheckUsable() const;
  // The file waits for the recovery of `journal` from now on (6b); hits
  // without the padlock stop with it, and no block of it stays published
  // for hits (H1). Padlock held.
  void bfSetRecoveryJournal(const std::string& journal);

 protected:
  // Raises the file class's exception with `code` and the message.
  [[noreturn]] virtual void bfRaise(int32_t code, const std::string& message) const;
  // Drops the write queue without touching its blocks (the buffer manager
  // is about to free them).
  virtual void bfForgetQueue() {}

  // ---- identity and open state ----
  std::string fileName_;
  bool plainName_ = false;  // fileName_ was found absolute and without ".", ".." or empty parts
  std::string folderPath_;  // always ends with a delimiter once set
  TvxOpenMode openMode_ = TvxOpenMode::Read;
  TvxShareMode shareMode_ = TvxShareMode::Exclusive;
  bool writeThrough_ = false;
  int8_t foundReadOnly_ = -1;  // bfSetFoundOnDisk's read-only attribute for the next Open (-1: none)
  vxos::TFileIdentity foundIdentity_;  // and what the name led to then (110)
  bool foundKeptOnly_ = false;         // found from a settled park, the name not looked up (130)
  char headerSignature_[4] = {0, 0, 0, 0};  // block 0's first bytes as first read
  std::string encryptionEngineName_;
  std::string streamEngineName_;
  int32_t creatorVersion_ = 0;  // engine version x 10000 of the format that created the file
  uint8_t encryptionKind_ = vxEncryptionUser;
  uint8_t flags_ = 0;
  std::unique_ptr<IvxFileEncryption> encryption_;  // owned; none for a plain file
  TvxBufferManager* bufferManager_ = nullptr;     // not owned
  std::unique_ptr<TvxBaseFileHeaderAccessFactory> headerFactory_;  // owned
  uint8_t blockSizeCode_ = 0;
  uint32_t maxBlockCount_ = 0;  // 0 until the header is read (and when no limit is known)
  int32_t initialSize_ = 1;     // blocks
  int32_t growthSize_ = 1;      // blocks
  std::atomic<int32_t> highestOwnerId_{INT32_MAX};
  int32_t replicationId_ = 0;
  std::string replicationTable_;
  std::string replicationExtension_;

  // ---- cache state, kept by the buffer manager under its padlock ----
  // The writer and the committed used-block count are also read without
  // the padlock: TvxBlockAccess::baIsValidBlock compares the writer with
  // the reader's own transaction (which only that transaction's thread
  // makes the writer or ends), and bounds block numbers by the count.
  std::atomic<TvxBaseTransaction*> writer_{nullptr};  // transaction that writes the file
  TvxBaseTransactionLevel* writerLevel_ = nullptr;
  TvxBaseFile* prevInWriter_ = nullptr;  // links in the writer's file list
  TvxBaseFile* nextInWriter_ = nullptr;
  std::vector<uint8_t> snapshotIds_;                     // ids of linked snapshot transactions
  std::vector<TvxFileSnapShotLink*> snapshotLinksById_;  // by snapshot id
  TvxFileSnapShotLink* firstSnapshotLink_ = nullptr;
  TvxFileSnapShotLink* lastSnapshotLink_ = nullptr;
  uint32_t snapshotCounter_ = 0;  // +1 whenever a file snapshot link comes or goes
  std::atomic<int32_t>* keptSnapshots_ = nullptr;
  int32_t usableSize_ = 0;             // block size less per-block trailer and encryption overhead
  std::atomic<uint32_t> committedUsedBlocks_{0};  // used-block count of the committed header
  uint32_t writerUsedBlocks_ = 0;      // used-block count as the writer sees it
  int32_t writingBack_ = 0;            // flush lists whose write-back of the file runs (6a)
  std::string recoveryJournal_;        // journal of a failed commit to recover first (6b)
  std::atomic<bool> unusable_{false};  // recoveryJournal_ is set (read by hits, H1)
  // P1a: what the file's read-only blocks hold, kept by the steps that
  // give and take it (checked builds only; 0 in the others): holds_ one
  // for each block with a writer, a changed version, a write-queue entry,
  // a snapshot or a snapshot link; pins_ one for each pin not released.
  std::atomic<int64_t> holds_{0};
  std::atomic<int64_t> pins_{0};
  // 205: the use epoch (read by hits) and the blocks used in it.
  std::atomic<uint64_t> useEpoch_{1};
  TvxReadOnlyBlock* firstUsed_ = nullptr;
  // 552: the blocks the last check of a park walked and their epoch (0: none).
  TvxReadOnlyBlock* firstPrevUsed_ = nullptr;
  uint64_t prevEpoch_ = 0;
  std::atomic<bool> onDisk_{false};     // bfIsOnDisk
  TvxJournalSlot* lingering_ = nullptr;  // the reusable journal file whose complete journal covers this file (J13)
  // 15: new blocks the writer got at or past the committed used-block
  // count, not yet written early, and the file's length before the
  // writer's first early write (-1: none yet).
  std::vector<uint32_t> earlyCandidates_;
  int64_t earlyLength_ = -1;
  TvxReadOnlyBlock* firstBlock_ = nullptr;  // cached read-only blocks of this file
  TvxReadOnlyBlock* lastBlock_ = nullptr;
  // Forward runs of misses (16), each the block after the last one its
  // miss read (0: free), how many that miss read and when it was last met.
  struct TvxReadAheadRun {
    uint32_t Next = 0;
    uint32_t Blocks = 0;
    uint32_t Met = 0;
  };
  TvxReadAheadRun readAhead_[vxReadAheadRuns];
  uint32_t readAheadMet_ = 0;
  bool readOnce_ = false;        // read once front to back: runs give their images back (16a)
  uint32_t onceFirst_ = 0;       // the blocks the last once miss read (296)
  uint32_t onceCount_ = 0;
  uint32_t scanFirst_ = 0;       // the blocks the last scan miss read (344)
  uint32_t scanCount_ = 0;
  bool parked_ = false;          // in the manager's parked files (P1-P3)
  int64_t parkedLength_ = -1;    // the file's length when it was parked (P2)
  int64_t parkedTime_ = 0;       // its last-write time then (P2)
  int32_t parkedTimeError_ = 0;  // the error of that reading (0: the time is known)
  vxos::TFileIdentity parkedIdentity_;  // the file as the park found it (110; not known: none)
  bool parkedSettled_ = false;          // its change time was past when it was parked (110)
  std::unique_ptr<TvxParkedFileState> parkedState_;  // the owner's state while parked (P5)
  TvxReadOnlyBlock* block0_ = nullptr;  // block 0, never in the lookup tree
  TvxLookupNode* lookupRoot_[256] = {};  // by the block number's most significant byte
  TvxLookupNode* lookupNodes_ = nullptr;  // every node of this file, chained

  friend class TvxBufferManager;
  friend class TvxReadOnlyBlock;
  friend class TvxModifiedBlock;
  friend class TvxBlockSnapShot;
  friend class TvxFileSnapShotLink;
  friend class TvxBaseTransaction;
  friend class TvxFlushList;
};

// ---- cache blocks and versions ------------------------------------------------------------
// Memory tier of a block image (see the cache block states above): in the
// temporary storage, allocated but not addressable, or mapped. Tiers are
// ordered: a lower tier costs less memory. Kept in memory only.
enum class TvxTier : uint8_t { TempStorage = 0, Allocated = 1, Mapped = 2 };
// The two lists of a tier: recently and frequently used versions.
enum class TvxListKind : uint8_t { Recently = 0, Frequently = 1 };
// What a reader's miss does with the images it reads (bmLoadCommitted):
// keeps them (16), gives them back at the file's next once miss (296), or,
// for a scan (344), at the file's next scan miss when the block asked for
// was cached without image before the miss (ScanHeld) or not cached at all
// (ScanNew: that block keeps its image). Kept in memory only.
enum class TvxMissKind : uint8_t { Cached = 0, Once = 1, ScanHeld = 2, ScanNew = 3 };
// What an eviction attempt did (TvxBlockObject.TryEvict).
enum class TvxEvictAnswer : uint8_t {
  Nothing = 0,    // nothing freed
  Moved = 1,      // moved down a tier or freed
  Committed = 2,  // memory freed by a write-through commit (the lists changed)
};

// A value for each tier or each list kind, indexed by the enumeration.
template <class T, class E, size_t N>
struct TvxEnumArray {
  T Items[N] = {};
  T& operator[](E e) { return Items[static_cast<size_t>(e)]; }
  const T& operator[](E e) const { return Items[static_cast<size_t>(e)]; }
};
template <class T>
using TvxPerTier = TvxEnumArray<T, TvxTier, 3>;
template <class T>
using TvxPerListKind = TvxEnumArray<T, TvxListKind, 2>;
inline constexpr TvxTier vxTiers[] = {TvxTier::TempStorage, TvxTier::Allocated, TvxTier::Mapped};
inline constexpr TvxListKind vxListKinds[] = {TvxListKind::Recently, TvxListKind::Frequently};
// The tier's bit in a set of tiers.
inline constexpr uint8_t vxTierBit(TvxTier tier) { return static_cast<uint8_t>(1u << static_cast<unsigned>(tier)); }

// The memory of one block image in one of three tiers (see the diagram above).
class TvxCacheBlock : public TvxObject {
  VX_CLASS_INFO(TvxCacheBlock, TvxObject)
 public:
  // A mapped image of the code's size; its content is undefined.
  TvxCacheBlock(uint8_t sizeCode, TvxBaseTempStorage* temp);
  // A mapped copy of `other`'s image.
  explicit TvxCacheBlock(TvxCacheBlock& other);
  // Frees the temporary place or the memory.
  ~TvxCacheBlock() override;
  TvxCacheBlock& operator=(const TvxCacheBlock&) = delete;

  // The image, moved to tier 2 first.
  uint8_t* Image() { return state_ == TvxTier::Mapped ? image_ : ImageSlow(); }
  void SetState(TvxTier tier);
  TvxTier GetState() const { return state_; }
  uint8_t GetSizeCode() const { return sizeCode_; }
  int32_t GetTempBlock() const { return tempBlock_; }
  TvxBaseTempStorage* GetTempStorage() const { return temp_; }
  // Only while the image is not in the temporary storage (tier 0 and not
  // held by a file).
  void SetTempStorage(TvxBaseTempStorage* temp) { temp_ = temp; }
  // 15a: the image (mapped) is what `file` holds at `block`: its memory
  // goes back to the allocator and the image is in tier 0, read from the
  // file again when it is needed.
  void HoldInFile(TvxBaseFile* file, uint32_t block);
  bool IsHeldInFile() const { return heldFile_ != nullptr; }

 private:
  TvxBaseTempStorage* temp_;  // not owned
  TvxBaseFile* heldFile_ = nullptr;  // 15a: the file that holds the image (tier 0), not owned
  uint32_t heldBlock_ = 0;
  uint8_t sizeCode_;
  TvxTier state_ = TvxTier::Mapped;
  uint8_t* memory_ = nullptr;  // the image's memory (tiers 1 and 2)
  int32_t tempBlock_ = -1;     // temporary block number (tier 0)
  uint8_t* image_ = nullptr;   // address of the image (tier 2)

  uint8_t* ImageSlow();
};

// A committed block and its image before the commit (none: it had no
// content), kept by a flush list for the undo of a failed commit. The block
// stays pinned while the entry lives; the entry is dropped with the buffer
// manager's padlock held (the image may lie in the temporary storage).
struct TvxBeforeImage {
  TvxReleaseHandle Pin;                  // pins the block
  std::unique_ptr<TvxCacheBlock> Image;  // none: the block had no content
  TvxReadOnlyBlock* Block() const { return Pin.Block; }
};
// A run of consecutive new blocks of a file that a commit wrote ahead of
// its journal (328), kept by the commit's flush list.
struct TvxAheadRun {
  TvxBaseFile* File;
  uint32_t First;
  uint32_t Count;
};
// The most room of a before-image list the buffer manager keeps between
// commits.
constexpr size_t vxKeptBeforeListBytes = size_t{4} << 20;

// Base of every block version: its image and its place in the memory tiers.
class TvxBlockObject : public TvxObject {
  VX_CLASS_INFO(TvxBlockObject, TvxObject)
 public:
  explicit TvxBlockObject(TvxBufferManager* bm);
  // Leaves every list and frees the cache block.
  ~TvxBlockObject() override;
  TvxBlockObject(const TvxBlockObject&) = delete;
  TvxBlockObject& operator=(const TvxBlockObject&) = delete;

  // Checks the image's block header through the file's header access factory.
  virtual void Validate() {}
  virtual TvxEvictAnswer TryEvict() = 0;
  // Brings the image into memory; nothing in the base.
  virtual void Load() {}

  TvxCacheBlock* GetCacheBlock() const { return cache_; }
  // Memory tier of the image (the temporary storage without cache block).
  TvxTier GetTier() const { return cache_ ? cache_->GetState() : TvxTier::TempStorage; }
  // Hits without the padlock count once folded (H5).
  uint32_t GetHits(TvxTier tier) const { return hits_[tier]; }
  uint32_t GetEvictions(TvxTier tier) const { return evictions_[tier]; }

  // Accounting (see the memory tiers): moves the version to the newest end of
  // its tier's list, counting hits, misses and evictions when `account`.
  void boTouch(bool account);
  // Replaces the cache block (the old one is freed), without accounting.
  void boSetCacheBlock(TvxCacheBlock* cache);
  // Takes the cache block away without freeing it.
  TvxCacheBlock* boTakeCacheBlock();
  // Replaces the cache block like boSetCacheBlock, but hands the old one
  // back instead of freeing it.
  TvxCacheBlock* boSwapCacheBlock(TvxCacheBlock* cache);
  // The image for reading or writing; moves it to tier 2 and touches with accounting.
  uint8_t* boImage();
  // The image read in place, or a mapped copy of it: bringing it back to
  // tier 2 moves the version's units along (invariant 10), without
  // counting a hit. Padlock held; the version has a cache block.
  uint8_t* boResident();
  TvxCacheBlock* boCopyImage();
  // Moves the image one tier down: TvxEvictAnswer::Moved, or TvxEvictAnswer::Nothing when it could not.
  TvxEvictAnswer boMoveDown();

 protected:
  // Counts the object's bookkeeping bytes (10a): its own allocation and
  // that of a cache block object with its image's allocation overhead.
  // Called by the constructors of the derived classes; the destructor
  // takes the bytes back.
  void boChargeBookkeeping();

  TvxBufferManager* bm_;     // not owned
  TvxCacheBlock* cache_ = nullptr;  // owned, may be none
  TvxPerTier<TvxBlockObject*> newer_;  // per tier: links in that tier's main or tracked list
  TvxPerTier<TvxBlockObject*> older_;
  uint8_t trackedTiers_ = 0;  // vxTierBit of each tier whose tracked list holds this object
  TvxTier tier_ = TvxTier::TempStorage;        // tier whose units count this object (when accounted_)
  TvxListKind kind_ = TvxListKind::Recently;
  uint8_t sizeCode_ = 0;
  bool committed_ = false;  // a read-only block (its hits may wait to be folded, H5)
  int32_t charged_ = 0;     // bookkeeping bytes counted for this object (10a)
  bool accounted_ = false;  // units counted in (tier_, kind_)
  bool listed_ = false;     // on the main list of (tier_, kind_)
  TvxPerTier<uint32_t> hits_;
  TvxPerTier<uint32_t> evictions_;

  friend class TvxBufferManager;
  friend class TvxBaseFile;
};

// The committed version of one block and the anchor of its other versions.
class TvxReadOnlyBlock : public TvxBlockObject {
  VX_CLASS_INFO(TvxReadOnlyBlock, TvxBlockObject)
 public:
  TvxReadOnlyBlock(TvxBufferManager* bm, TvxBaseFile* file, uint32_t block);
  ~TvxReadOnlyBlock() override;

  void Validate() override;
  TvxEvictAnswer TryEvict() override;
  // Reads the committed image from the file (not for empty blocks or ones
  // that have their image).
  void Load() override;

  TvxBaseFile* GetFile() const { return file_; }
  uint32_t GetBlockNumber() const { return block_; }
  uint64_t GetVersion() const { return version_; }
  // Images handed out and not yet released (5, 5a). Exact under the
  // padlock; without it a snapshot that may be too high, never too low for
  // a release not yet seen.
  int32_t GetPinCount() const {
    // H3: releases first, then pins.
    const uint32_t released =
        unpinned_.load(std::memory_order_acquire) + hitUnpinned_.load(std::memory_order_acquire);
    return static_cast<int32_t>(pinned_.load(std::memory_order_relaxed) +
                                hitPinned_.load(std::memory_order_seq_cst) - released);
  }
  bool IsEmpty() const { return empty_; }
  bool IsQueued() const { return queued_.load(std::memory_order_acquire); }
  // Set by a commit under the padlock; cleared by the writing thread without it.
  void SetQueued(bool queued) {
#if VX_INVARIANTS_CHECKED
    robHold(queued_.exchange(queued, std::memory_order_acq_rel), queued);  // P1a
#else
    queued_.store(queued, std::memory_order_release);
#endif
  }
  TvxBaseTransaction* GetWriter() const { return writer_; }
  TvxModifiedBlock* GetNewest() const { return newest_; }
  TvxBlockSnapShot* GetNewestSnapshot() const { return lastSnapshot_; }
  uint32_t GetStamp() const { return stamp_; }
  // Padlock held (1): only its holder counts pins, so a plain store does;
  // the cached get pays no locked instruction for it.
  void Pin() noexcept {
    robPins(1);  // P1a
    pinned_.store(pinned_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Any thread, padlock held or not: the release of the pin publishes the
  // reader's last use of the image before an evictor (which reads the
  // count with acquire under the padlock) may free it (5).
  void Unpin() noexcept {
    robPins(-1);  // P1a: before the release, after which the block may go
    unpinned_.fetch_add(1, std::memory_order_release);
  }
  // Releases a pin taken by a hit without the padlock; the hit counts from
  // here on (H5).
  void HitUnpin() noexcept {
    robPins(-1);  // P1a
    hitUnpinned_.fetch_add(1, std::memory_order_release);
  }
  // The image a hit may pin without the padlock, or null (H1).
  const uint8_t* GetHitImage() const { return hitImage_.load(std::memory_order_acquire); }

 private:
  // P1a: the file's count of holds as one of them goes from `was` to `now`,
  // and of pins by `delta` (checked builds).
  void robHold([[maybe_unused]] bool was, [[maybe_unused]] bool now) noexcept {
#if VX_INVARIANTS_CHECKED
    if (was != now) file_->holds_.fetch_add(now ? 1 : -1, std::memory_order_relaxed);
#endif
  }
  void robPins([[maybe_unused]] int64_t delta) noexcept {
#if VX_INVARIANTS_CHECKED
    file_->pins_.fetch_add(delta, std::memory_order_relaxed);
#endif
  }
  // A hit's pin given back at once, never counted in pins_ (P1a).
  void robGiveBackHit() noexcept { unpinned_.fetch_add(1, std::memory_order_release); }
  void robSetWriter(TvxBaseTransaction* t) noexcept {
    robHold(writer_ != nullptr, t != nullptr);  // P1a
    writer_ = t;
  }
  void robSetNewest(TvxModifiedBlock* m) noexcept {
    robHold(newest_ != nullptr, m != nullptr);  // P1a
    newest_ = m;
  }
  // The queue flag as a plain store of the flag sets it (P1a).
  void robStoreQueued(bool queued) noexcept {
#if VX_INVARIANTS_CHECKED
    robHold(queued_.exchange(queued), queued);
#else
    queued_ = queued;
#endif
  }
  TvxBaseFile* file_;
  TvxReadOnlyBlock* prevInFile_ = nullptr;
  TvxReadOnlyBlock* nextInFile_ = nullptr;
  uint32_t block_;
  uint64_t version_ = 0;  // sequence number in the committed image (bytes 8..15)
  // Pins taken (written by the padlock holder only) and pins released (by
  // any thread); the pin count is their difference, modulo 2^32.
  std::atomic<uint32_t> pinned_{0};
  std::atomic<uint32_t> unpinned_{0};
  // The hit path (H1-H5): the published image, pins taken and released by
  // hits, and the releases already folded into the statistics (padlock).
  std::atomic<uint8_t*> hitImage_{nullptr};
  std::atomic<uint32_t> hitPinned_{0};
  std::atomic<uint32_t> hitUnpinned_{0};
  uint32_t hitFolded_ = 0;
  bool empty_ = false;   // no content yet: reads as zeros
  std::atomic<bool> queued_{false};  // in the file's write queue
  bool readOnce_ = false;  // its image came with a once or scan miss (296, 344; padlock)
  // 552: put back on its file's use list by a revival, and the hit pins
  // taken until then: used since only when a pin came (padlock).
  bool renoted_ = false;
  uint32_t renotedHits_ = 0;
  TvxReadOnlyBlock* prevAll_ = nullptr;  // the manager's list of all read-only blocks
  TvxReadOnlyBlock* nextAll_ = nullptr;
  TvxBaseTransaction* writer_ = nullptr;
  TvxReadOnlyBlock* prevWritten_ = nullptr;  // the writer's list of written blocks
  TvxReadOnlyBlock* nextWritten_ = nullptr;
  TvxModifiedBlock* newest_ = nullptr;  // newest changed version
  std::vector<TvxBlockSnapShotLink*> snapshotLinksById_;
  TvxBlockSnapShotLink* firstSnapshotLink_ = nullptr;
  TvxBlockSnapShotLink* lastSnapshotLink_ = nullptr;
  uint32_t stamp_ = 0;  // file's snapshot counter when the committed version last changed
  TvxBlockSnapShot* firstSnapshot_ = nullptr;
  TvxBlockSnapShot* lastSnapshot_ = nullptr;
  uint8_t writerKept_ = 0;  // 17: slots of its writer's kept blocks naming it (0 or 1)
  // 205: the file's use epoch the block was last used in (0: never; read
  // by hits), and its links in the file's list of blocks used in it.
  std::atomic<uint64_t> usedEpoch_{0};
  TvxReadOnlyBlock* prevUsed_ = nullptr;
  TvxReadOnlyBlock* nextUsed_ = nullptr;

  friend class TvxBufferManager;
  friend class TvxBaseFile;
  friend class TvxBaseTransaction;
  friend class TvxBlockSnapShot;
  friend class TvxBlockSnapShotLink;
  friend class TvxModifiedBlock;
};

// Checked builds: a level holding more kept ranges than this compares no
// further patched images after its rollback (invariant 14).
constexpr size_t vxKeptCheckLimit = 4096;

// Bytes of new blocks written early at a time (invariant 15); the writing
// starts once twice as many have gathered. Kept small: the images waiting
// for their write are memory a large transaction takes fresh (a page's
// first touch costs far more than its write), while a write more costs one
// system call.
constexpr int32_t vxEarlyWriteBytes = 1 << 20;

// New blocks of a file from which a commit whose journal records
// after-images writes them ahead of its journal instead of into it
// (invariant 15, bmWriteAhead; never more than the early write amount):
// past this, one more sync of the file costs less than writing the
// blocks twice.
constexpr int32_t vxWriteAheadBytes = 1 << 20;

// The old bytes of a transaction's kept ranges (invariant 14), back to
// back: appended without being zeroed first, cut back at a level's end.
class TvxKeptBytes {
 public:
  size_t size() const { return size_; }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  // Cuts back to `n` bytes, or grows to them (the new bytes undefined).
  void resize(size_t n) {
    if (n > capacity_) kbGrow(n);
    size_ = n;
  }
  void clear() { size_ = 0; }
  void Append(const uint8_t* at, size_t length) {
    if (capacity_ - size_ < length) kbGrow(size_ + length);
    uint8_t* to = data_.get() + size_;
    // A row's ranges are mostly a few bytes (a count, a stamp, a key): two
    // overlapping words copy them without a call; each read and write
    // stays inside the range.
    if (length > 16 && length <= 32) {
      uint8_t head[16], tail[16];
      std::memcpy(head, at, 16);
      std::memcpy(tail, at + length - 16, 16);
      std::memcpy(to, head, 16);
      std::memcpy(to + length - 16, tail, 16);
    } else if (length >= 8 && length <= 16) {
      uint64_t head, tail;
      std::memcpy(&head, at, 8);
      std::memcpy(&tail, at + length - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + length - 8, &tail, 8);
    } else if (length >= 4 && length < 8) {
      uint32_t head, tail;
      std::memcpy(&head, at, 4);
      std::memcpy(&tail, at + length - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + length - 4, &tail, 4);
    } else {
      std::memcpy(to, at, length);
    }
    size_ += length;
  }

 private:
  void kbGrow(size_t atLeast);
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// How a level writes into a block it got for a patch (invariant 14): the
// old value of every byte range is kept before the range is written. When
// the level owns the image it writes (its own version, or no shallower
// one), Keep does nothing. The image stays valid while the release handle
// of the get is held.
class TvxBlockPatch {
 public:
  TvxBlockPatch() = default;
  TvxBlockPatch(const TvxBlockPatch&) = delete;
  TvxBlockPatch& operator=(const TvxBlockPatch&) = delete;
  // Keeps the `length` bytes at `at` (inside the image of the get) before
  // the caller changes them. (Inline: a row's change keeps several short
  // ranges.)
  [[gnu::always_inline]] inline void Keep(const uint8_t* at, size_t length);
  // Did the get make no version (the writes land in a shallower level's)?
  bool IsPatch() const { return version_ != nullptr; }
  // May the caller write the image (through Keep)? Always after
  // bmGetBlockForPatch; after bmGetWrittenBlockForPatch only when the
  // transaction already wrote the block.
  bool IsWritable() const { return writable_; }

 private:
  TvxModifiedBlock* version_ = nullptr;
  bool writable_ = false;
  TvxBaseTransaction* transaction_ = nullptr;
  const uint8_t* image_ = nullptr;
  size_t size_ = 0;

  friend class TvxBufferManager;
};

// A version changed by a transaction on one of its levels.
class TvxModifiedBlock : public TvxBlockObject {
  VX_CLASS_INFO(TvxModifiedBlock, TvxBlockObject)
 public:
  TvxModifiedBlock(TvxBufferManager* bm, TvxReadOnlyBlock* block, TvxBaseTransactionLevel* level);
  // Leaves its level's list.
  ~TvxModifiedBlock() override;
  TvxEvictAnswer TryEvict() override;

  TvxReadOnlyBlock* GetReadOnlyBlock() const { return block_; }
  TvxModifiedBlock* GetOuter() const { return outer_; }
  TvxBaseTransactionLevel* GetLevel() const { return level_; }
  bool IsEmpty() const { return empty_; }
  // 15: the file holds this version's image (written early, unchanged since).
  bool IsWrittenEarly() const { return early_ == 2; }

 private:
  TvxModifiedBlock* newerInLevel_ = nullptr;
  TvxModifiedBlock* olderInLevel_ = nullptr;
  TvxReadOnlyBlock* block_;
  TvxModifiedBlock* outer_ = nullptr;  // version of the next outer level it hides
  TvxBaseTransactionLevel* level_;
  bool empty_ = false;
  uint8_t early_ = 0;  // 15: 1 while written early, 2 once the file holds its image

  friend class TvxBufferManager;
  friend class TvxReadOnlyBlock;
  friend class TvxBaseTransactionLevel;
};

// An old committed version kept for snapshot transactions.
class TvxBlockSnapShot : public TvxBlockObject {
  VX_CLASS_INFO(TvxBlockSnapShot, TvxBlockObject)
 public:
  // Appends itself to `block`'s snapshots as the newest.
  TvxBlockSnapShot(TvxBufferManager* bm, TvxReadOnlyBlock* block);
  ~TvxBlockSnapShot() override;
  TvxEvictAnswer TryEvict() override;
  int32_t GetRefCount() const { return refs_; }
  TvxReadOnlyBlock* GetReadOnlyBlock() const { return block_; }

 private:
  int32_t refs_ = 0;  // snapshot links on it
  TvxReadOnlyBlock* block_;
  TvxBlockSnapShot* newerInBlock_ = nullptr;
  TvxBlockSnapShot* olderInBlock_ = nullptr;

  friend class TvxBufferManager;
  friend class TvxBlockSnapShotLink;
};

// Ties a block snapshot to one snapshot transaction.
class TvxBlockSnapShotLink : public TvxObject {
  VX_CLASS_INFO(TvxBlockSnapShotLink, TvxObject)
 public:
  // Registers itself in the block (under the transaction's snapshot id) and
  // in the transaction; the snapshot's reference count rises.
  TvxBlockSnapShotLink(TvxBlockSnapShot* snapshot, TvxBaseTransaction* transaction);
  // Unregisters; a snapshot left without links is freed.
  ~TvxBlockSnapShotLink() override;
  TvxBlockSnapShot* GetSnapshot() const { return snapshot_; }

 private:
  TvxBlockSnapShot* snapshot_;
  TvxReadOnlyBlock* block_;
  TvxBlockSnapShotLink* prevInBlock_ = nullptr;
  TvxBlockSnapShotLink* nextInBlock_ = nullptr;
  TvxBaseTransaction* transaction_;
  TvxBlockSnapShotLink* prevInTransaction_ = nullptr;
  TvxBlockSnapShotLink* nextInTransaction_ = nullptr;

  friend class TvxBufferManager;
  friend class TvxBaseTransaction;
};

// Ties a file to a snapshot transaction from its first access to the file on.
class TvxFileSnapShotLink : public TvxObject {
  VX_CLASS_INFO(TvxFileSnapShotLink, TvxObject)
 public:
  // Raises the file's snapshot counter and records it together with the
  // file's committed used-block count; sets the transaction's bit in the
  // file's id set.
  TvxFileSnapShotLink(TvxBaseFile* file, TvxBaseTransaction* transaction);
  // Clears the bit and raises the file's counter again.
  ~TvxFileSnapShotLink() override;
  uint32_t GetCounter() const { return counter_; }
  uint32_t GetUsedBlocks() const { return usedBlocks_; }
  TvxBaseFile* GetFile() const { return file_; }

 private:
  TvxBaseFile* file_;
  TvxFileSnapShotLink* prevInFile_ = nullptr;
  TvxFileSnapShotLink* nextInFile_ = nullptr;
  uint32_t counter_;
  uint32_t usedBlocks_;
  TvxBaseTransaction* transaction_;
  TvxFileSnapShotLink* prevInTransaction_ = nullptr;
  TvxFileSnapShotLink* nextInTransaction_ = nullptr;

  friend class TvxBufferManager;
  friend class TvxBaseTransaction;
};

// ---- transactions: what the buffer manager keeps of them --------------------------------
// (commit, rollback, the flush list and the journal base: vxsrTransactions.h)

// A nesting level of a transaction. Its changed versions are listed here.
class TvxBaseTransactionLevel : public TvxObject {
  VX_CLASS_INFO(TvxBaseTransactionLevel, TvxObject)
 public:
  // State bits.
  static constexpr uint8_t StateCorrupt = 1;     // an operation inside failed midway
  static constexpr uint8_t StateDeadlocked = 2;  // only rollback is possible
  static constexpr uint8_t StateClosed = 4;      // takes no more nested levels (they only count)

  // Becomes the transaction's current level.
  explicit TvxBaseTransactionLevel(TvxBaseTransaction* transaction);
  // Makes the outer level current again.
  ~TvxBaseTransactionLevel() override;

  // Level number plus nesting count.
  int32_t tlGetDepth() const { return levelNo_ + nesting_; }
  // This level and every deeper one become deadlocked.
  void tlMarkDeadlocked();
  // Ends one start: lowers a nesting count above 0 and answers false; true
  // when the count was 0 (the level itself ends).
  bool tlLeaveNesting();
  TvxBaseTransactionLevel* GetOuter() const { return outer_; }
  int32_t GetLevelNo() const { return levelNo_; }
  TvxBaseTransaction* GetTransaction() const { return transaction_; }
  // May a committed level of this class serve its transaction's next
  // level (TvxBaseTransaction.btRecycleLevel)? It holds nothing of its own
  // then; a derived class answers for what it adds.
  virtual bool tlRecyclable() const { return true; }
  int32_t GetChangedCount() const { return changedCount_; }
  TvxModifiedBlock* GetFirstChanged() const { return firstChanged_; }
  uint32_t GetLockCount() const { return lockCount_; }
  uint8_t GetState() const { return state_; }
  int32_t GetNesting() const { return nesting_; }

 protected:
  TvxBaseTransactionLevel* outer_;
  int32_t levelNo_;
  TvxBaseTransaction* transaction_;
  TvxModifiedBlock* firstChanged_ = nullptr;
  TvxModifiedBlock* lastChanged_ = nullptr;
  int32_t changedCount_ = 0;
  uint32_t lockCount_ = 0;  // index paths iterating on this level
  uint8_t state_ = 0;
  int32_t nesting_ = 0;     // starts absorbed while the level is closed
  // Where this level's kept ranges begin in its transaction's lists
  // (invariant 14): the ranges of a level follow those of its outer one.
  size_t keptFrom_ = 0;
  size_t keptBytesFrom_ = 0;
  size_t keptChecksFrom_ = 0;
  // Checked builds: does the rollback compare the patched images (one
  // nested level in eight)?
  bool checkKept_ = false;

 private:
  // Becomes the transaction's current level, as new (the constructor, and
  // a recycled level's next start).
  void tlEnter(TvxBaseTransaction* transaction);

  friend class TvxBufferManager;
  friend class TvxModifiedBlock;
  friend class TvxBaseTransaction;
};

// Frees a journal engine (defined with the journal base in vxsrTransactions.cpp).
struct TvxJournalDeleter {
  void operator()(TvxBaseJournalEngine* journal) const;
};
using TvxJournalPtr = std::unique_ptr<TvxBaseJournalEngine, TvxJournalDeleter>;

// Work a transaction carries besides its block versions: changes a
// subsystem gathers in memory during the transaction and writes into it
// just before its outermost commit. The transaction tells the work of the
// end of each of its levels (LevelCommitted, LevelRolledBack) under the
// buffer manager's padlock, so the work does only memory work there and
// takes no block; it asks the work to write what it holds
// (PrepareCommit) without the padlock, on the committing thread; and it
// tells the work once when it is freed (TransactionGone, under the
// padlock), after which it no longer names it.
class IvxTransactionWork {
 public:
  // The nested level `levelNo` was merged into its outer level.
  virtual void LevelCommitted(TvxBaseTransaction* transaction, int32_t levelNo) = 0;
  // The level `levelNo` was rolled back with its deeper levels (0: the
  // whole transaction).
  virtual void LevelRolledBack(TvxBaseTransaction* transaction, int32_t levelNo) = 0;
  // Writes what the work holds into `transaction` (its outermost level is current).
  virtual void PrepareCommit(TvxBaseTransaction* transaction) = 0;
  // After a nested level's commit, without the padlock, on the committing
  // thread (the outer level is current): the work may write part of what
  // it holds when that is safe on the current level (default: nothing).
  virtual void NestedLevelCommitted(TvxBaseTransaction* transaction) { (void)transaction; }
  // Whether NestedLevelCommitted may do anything; asked once, when the
  // work is added (btAddWork): a work that answers false is not told, so
  // a row's level tells none of the works that only count.
  virtual bool TellsNestedCommits() const { return true; }
  virtual void TransactionGone(TvxBaseTransaction* transaction) = 0;
  // Whether the work holds changes in memory that a commit must carry
  // (C10: no write-through commit while it does; default: none). Asked
  // under the buffer manager's padlock, from any thread: answered from an
  // atomic, and true from the first change held until it is written.
  virtual bool HoldsChanges() const { return false; }

 protected:
  ~IvxTransactionWork() = default;
};

// A transaction as far as the block cache is concerned: its levels, the
// blocks and files it writes and, for a snapshot transaction, its snapshot
// id and links. Commit and rollback are built on the buffer manager's
// operations (bmCommit, bmRollback, bmRollbackLevel) by the transaction
// classes that derive from it.
class TvxBaseTransaction : public TvxObject {
  VX_CLASS_INFO(TvxBaseTransaction, TvxObject)
 public:
  static constexpr uint8_t StateSnapshot = 2;
  // Creates a level object for the transaction (it becomes current).
  using TvxLevelClass = TvxBaseTransactionLevel* (*)(TvxBaseTransaction* transaction);

  // A byte range a level kept before it patched a shallower level's
  // version (buffer manager invariant 14), and the image a checked level
  // found a version in.
  struct TKept {
    TvxModifiedBlock* Version;
    uint32_t Offset;
    uint32_t Length;
    size_t At;  // of its old bytes
  };
  struct TKeptCheck {
    TvxModifiedBlock* Version;
    std::vector<uint8_t> Image;
  };

  // A snapshot transaction takes a snapshot id; every transaction opens its
  // outermost level and takes the next sequence number.
  TvxBaseTransaction(TvxBufferManager* bm, bool snapshot, void* session);
  // Frees its snapshot links under the manager's padlock, returns its
  // snapshot id, frees the journal and its levels. Changes still open are
  // dropped; the owner commits or rolls back first.
  ~TvxBaseTransaction() override;

  // The class of the level objects (TvxBaseTransactionLevel here). The
  // outermost level, made by the constructor, is always of the base class.
  virtual TvxLevelClass LevelClass() const;
  // Also called by another thread's failed commit whose data the
  // transaction may have built on (under the buffer manager's padlock).
  virtual void MarkFailed() { failed_.store(true, std::memory_order_release); }
  // A closed current level only counts the start (nesting); otherwise a new
  // level of LevelClass becomes current. Answers the current level.
  virtual TvxBaseTransactionLevel* StartLevel();
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  // 15443 when failed, 10255 when the current level is deadlocked, 15443
  // when it is corrupt, else 0.
  int32_t btCheckState() const;
  // The current level becomes corrupt.
  void btMarkCorrupt();
  // The current level takes no more nested levels (later starts only count).
  void btCloseLevel();
  // Index paths keep the current level from ending while they iterate.
  void btLockLevel();
  void btUnlockLevel();
  // Current level locked and not absorbing nested starts.
  bool btLevelInUse() const;
  // The nested commit's end of `level` (current, merged into its outer
  // level, which becomes current): it is freed, or kept as the spare that
  // the next StartLevel takes instead of a new one - a row's level so
  // costs no allocation. Only a level with nothing left of its own.
  void btRecycleLevel(TvxBaseTransactionLevel* level);
  // Work told of the transaction's level ends (not owned; each named once;
  // both take the buffer manager's padlock).
  void btAddWork(IvxTransactionWork* work);
  void btRemoveWork(IvxTransactionWork* work);
  // Asks every work to write what it holds; the transaction class calls it
  // before an outermost commit. A failure marks the current level corrupt
  // (the transaction may only roll back) and is raised.
  void btPrepareCommit();
  // True for a transaction class that calls btPrepareCommit before each
  // outermost commit (work that must reach the commit registers only with
  // such a transaction).
  virtual bool btPreparesWork() const { return false; }
  // Tells the work of a level's end (buffer manager's padlock held).
  void btLevelEnded(int32_t levelNo, bool committed);
  // Tells the work that a nested level committed (the transaction class
  // calls it, without the padlock). The level's commit stands: a failure of
  // the work marks the current level corrupt (the transaction may only
  // roll back) and is not raised.
  void btNestedLevelCommitted();
  // Whether any work holds changes in memory (C10; buffer manager's padlock held).
  bool btWorkHoldsChanges() const;
  bool btIsNested() const { return current_ && current_->tlGetDepth() > 0; }

  bool IsSnapshot() const { return state_ & StateSnapshot; }
  bool GetFailed() const { return failed_.load(std::memory_order_acquire); }
  int32_t GetSnapshotId() const { return snapshotId_; }
  uint64_t GetSequence() const { return sequence_; }
  void* GetSession() const { return session_; }
  TvxBaseTransactionLevel* GetCurrentLevel() const { return current_; }
  TvxBufferManager* GetBufferManager() const { return bm_; }
  TvxReadOnlyBlock* GetFirstWritten() const { return firstWritten_; }
  TvxBaseFile* GetFirstFile() const { return firstFile_; }
  int32_t GetWrittenCount() const { return writtenCount_; }
  // Levels rolled back so far (nested and outermost); caches of the
  // transaction's changes compare it to see that a rollback dropped them.
  uint32_t GetRollbackCount() const { return rollbackCount_; }
  bool GetWriteThroughPending() const { return writeThroughPending_.load(std::memory_order_acquire); }
  void SetWriteThroughPending(bool pending) { writeThroughPending_.store(pending, std::memory_order_release); }
  // The journal its outermost commit writes first (owned; none by default).
  TvxBaseJournalEngine* GetJournal() const { return journal_.get(); }
  // Takes ownership of `journal` (null: none); a previous one is freed.
  void SetJournal(TvxBaseJournalEngine* journal) { journal_.reset(journal); }
  // Called on the transaction's own thread, under the buffer manager's
  // padlock, when a file on disk is about to join the files it writes and
  // it has no journal yet: a transaction class whose commits are
  // journalled gives itself the journal here, before any block of that
  // file changes, so that a write-through commit the buffer manager makes
  // on its own is journalled too (a read-only transaction never makes
  // one). A failure is raised before the file joins.
  virtual void btWritesDiskFile() {}

 protected:
  TvxBufferManager* bm_;
  void* session_;  // not owned
  std::atomic<bool> failed_{false};
  uint8_t state_ = 0;
  uint64_t sequence_ = 0;
  TvxJournalPtr journal_;
  int32_t snapshotId_ = -1;
  TvxBlockSnapShotLink* firstBlockLink_ = nullptr;
  TvxBlockSnapShotLink* lastBlockLink_ = nullptr;
  TvxFileSnapShotLink* firstFileLink_ = nullptr;
  TvxFileSnapShotLink* lastFileLink_ = nullptr;
  TvxBaseTransactionLevel* current_ = nullptr;
  TvxReadOnlyBlock* firstWritten_ = nullptr;  // in the order first changed
  TvxReadOnlyBlock* lastWritten_ = nullptr;
  TvxBaseFile* firstFile_ = nullptr;
  TvxBaseFile* lastFile_ = nullptr;
  int32_t writtenCount_ = 0;
  uint32_t rollbackCount_ = 0;
  // Set by another thread's eviction (under the padlock), read and cleared
  // by the transaction's thread after its nested commits.
  std::atomic<bool> writeThroughPending_{false};
  std::vector<IvxTransactionWork*> work_;  // under the buffer manager's padlock
  // The works of work_ that are told of nested commits (TellsNestedCommits), in order; likewise.
  std::vector<IvxTransactionWork*> nestedWorkers_;
  // The works as the last nested commit found them (copied under the
  // padlock it held), told by btNestedLevelCommitted on the same thread.
  std::vector<IvxTransactionWork*> nestedWork_;
  TvxBaseTransactionLevel* spareLevel_ = nullptr;  // owned; see btRecycleLevel
  // Kept ranges of patches (invariant 14), level after level, oldest first;
  // their old bytes in keptBytes_. Kept with the transaction so that the
  // short levels of single rows allocate nothing.
  std::vector<TKept> kept_;
  TvxKeptBytes keptBytes_;
  // Checked builds: patched versions' images as a checked level found them.
  std::vector<TKeptCheck> keptChecks_;
  // Blocks kept pinned for the next levels' patches (invariant 17); only
  // the transaction's own thread reads or changes them, under the padlock
  // when it changes them.
  struct TWriterKept {
    TvxBaseFile* File;
    uint32_t Block;
    TvxReadOnlyBlock* B;
    TvxModifiedBlock* Version;  // the shallower version the patches write
    uint8_t* Image;
    bool Fresh;
  };
  static constexpr size_t vxWriterKeptSlots = 8;
  TWriterKept writerKept_[vxWriterKeptSlots] = {};
  uint8_t writerKeptCount_ = 0;
  uint8_t writerKeptNext_ = 0;                   // the slot the next block replaces when all are taken
  std::vector<TvxReadOnlyBlock*> writerRetired_;  // 17: replaced slots' pins, given back at the next level end
  std::atomic<uint32_t> heldEpoch_{0};             // 617
  uint32_t levelsMade_ = 0;

  friend class TvxBufferManager;
  friend class TvxBaseTransactionLevel;
  friend class TvxBlockPatch;
  friend class TvxBlockSnapShotLink;
  friend class TvxFileSnapShotLink;
  friend class TvxModifiedBlock;
  friend class TvxFlushList;
};

[[gnu::always_inline]] inline void TvxBlockPatch::Keep(const uint8_t* at, size_t length) {
  if (!version_ || length == 0) return;
  VX_ASSERT_INVARIANT(at >= image_ && at + length <= image_ + size_);  // 14
  // For the transaction's current level; its thread alone adds to the
  // lists, and commit and rollback read them after the writes ended.
  TvxBaseTransaction* t = transaction_;
  t->kept_.push_back({version_, static_cast<uint32_t>(at - image_), static_cast<uint32_t>(length), t->keptBytes_.size()});
  t->keptBytes_.Append(at, length);
}

// ---- the buffer manager -----------------------------------------------------------------
class TvxBufferManager : public TvxObject {
  VX_CLASS_INFO(TvxBufferManager, TvxObject)
 public:
  // The class created by bmSetTempStoreSize when a size above 0 is set
  // (filled in by the chunked temporary storage's start-up).
  static TvxCreateTempStorageProc DefaultTempStorageClass;

  // Budget for 10 MB and no temporary storage.
  explicit TvxBufferManager(const std::string& tempStorePath);
  // Frees the temporary storage and the replication log. Files are removed first.
  ~TvxBufferManager() override;
  TvxBufferManager(const TvxBufferManager&) = delete;
  TvxBufferManager& operator=(const TvxBufferManager&) = delete;

  // ---- block access (each takes the padlock) ----
  // The image of `block` as `transaction` (may be null for reading) sees it;
  // for write the transaction becomes the block's writer.
  // A hit pin kept by its holder across calls (a sequential walk's current
  // block): answers `image` when the block's hit image is still `image` and
  // its file usable - exactly what a new hit on the block would answer now
  // (H1, H2; the pin keeps the image unchanged, 5a) - else null. The caller
  // reads as a reader that may take hits (no snapshot, not for writing).
  static const uint8_t* bmHeldHitImage(const TvxReleaseHandle& held, const uint8_t* image) noexcept;
  uint8_t* bmGetBlock(TvxBaseFile* file, TvxBaseTransaction* transaction, bool forWrite, uint32_t block,
                      TvxReleaseHandle& release);
  // The first step of bmGetBlock for a reader that is no snapshot: the hit
  // (H1, 592), pinned, or null where bmGetBlock would go on to its
  // padlocked get (block 0, no published image), which the caller then
  // calls itself. For probe paths that keep their calls few.
  uint8_t* bmTryReadHit(TvxBaseFile* file, uint32_t block, TvxReleaseHandle& release) noexcept {
    return block != 0 ? bmTryHit(file, block, release) : nullptr;
  }
  // As bmGetBlock for reading, for bytes the caller copies out once (296):
  // a miss gives the images of the file's last once miss back.
  uint8_t* bmGetBlockOnce(TvxBaseFile* file, TvxBaseTransaction* transaction, uint32_t block,
                          TvxReleaseHandle& release);
  // As bmGetBlock for reading, for a pass over a file's blocks one after
  // the other (344): a miss gives back what the file's last scan miss read
  // of blocks that were cached without image.
  uint8_t* bmGetBlockScan(TvxBaseFile* file, TvxBaseTransaction* transaction, uint32_t block,
                          TvxReleaseHandle& release);
  // Block 0; reads the header on the file's first access.
  uint8_t* bmGetHeaderBlock(TvxBaseFile* file, TvxBaseTransaction* transaction, bool forWrite,
                            const TvxPassPhrases& phrases, TvxReleaseHandle& release);
  // Image for write of a block just allocated: an uncached block starts as
  // zeros. `zeroed` (when given) tells whether it did: every byte of the
  // image past the sequence number at 8 is zero.
  uint8_t* bmGetNewBlock(TvxBaseFile* file, TvxBaseTransaction* transaction, uint32_t block,
                         TvxReleaseHandle& release, bool* zeroed = nullptr);
  // The writer's image of a cached block (the transaction becomes its
  // writer); null when the block is not cached.
  uint8_t* bmGetCachedBlockForWrite(TvxBaseFile* file, uint32_t block, TvxBaseTransaction* transaction);
  // `block` for writing a few byte ranges through `patch` (invariant 14):
  // as bmGetBlock for write, except that the current level makes no
  // version of its own when the block's newest version belongs to a
  // shallower level of the transaction; the caller keeps each range
  // (TvxBlockPatch.Keep) before it writes it and writes nothing else.
  uint8_t* bmGetBlockForPatch(TvxBaseFile* file, TvxBaseTransaction* transaction, uint32_t block,
                              TvxReleaseHandle& release, TvxBlockPatch& patch);
  // As bmGetBlockForPatch when the transaction already writes `block` (its
  // newest version is the transaction's and not empty); otherwise the image
  // as bmGetBlock gives it for reading, and the patch is not writable
  // (TvxBlockPatch.IsWritable): the caller gets the block for writing
  // before it changes anything. A check that may come to nothing reads a
  // block this way without making the transaction its writer.
  uint8_t* bmGetWrittenBlockForPatch(TvxBaseFile* file, TvxBaseTransaction* transaction, uint32_t block,
                                     TvxReleaseHandle& release, TvxBlockPatch& patch);
  // 17: the image of `block` from a fresh slot of the transaction's kept
  // blocks, exactly as bmGetBlockForPatch and bmGetWrittenBlockForPatch
  // answer it there (writable, an empty release handle: the slot's pin
  // holds it); null when no slot serves it, and nothing changed. Only the
  // writing thread calls it; no padlock.
  uint8_t* bmGetKeptForPatch(TvxBaseFile* file, TvxBaseTransaction* transaction, uint32_t block,
                             TvxReleaseHandle& release, TvxBlockPatch& patch) {
    return transaction ? bmKeptForPatch(file, transaction, block, release, patch) : nullptr;
  }
  // 616: bmGetBlock for reading, noting in `held` the image a write of the
  // block by `transaction` would answer when its newest version allows
  // (the caller hands the pin to held.Take once it keeps the image).
  uint8_t* bmGetBlockHeld(TvxBaseFile* file, TvxBaseTransaction* transaction, uint32_t block,
                          TvxReleaseHandle& release, TvxHeldWrite& held);
  // 616: the image `held` keeps of `block` for a write by `transaction`,
  // or null (nothing changed) when it does not serve: the caller takes
  // the get for write then. Only the writing thread calls it; no padlock.
  uint8_t* bmHeldForWrite(TvxBaseFile* file, TvxBaseTransaction* transaction, uint32_t block,
                          const TvxHeldWrite& held) const noexcept {
    if (!held.handle_ || !transaction || held.transaction_ != transaction || held.file_ != file ||
        held.block_ != block || transaction->current_ != held.level_ ||
        transaction->heldEpoch_.load(std::memory_order_acquire) != held.epoch_ ||
        file->unusable_.load(std::memory_order_acquire))
      return nullptr;
    return held.image_;
  }
  // Marks the newest version of a cached block empty (the transaction becomes its writer).
  void bmDiscardBlock(TvxBaseFile* file, uint32_t block, TvxBaseTransaction* transaction);
  // 140: gives the in-memory `files` the committed images `images` (per
  // file, from block 0 on) outside any transaction; later blocks read as
  // zeros. False, with nothing changed, when a file does not allow it (not
  // in memory, touched by a transaction, a block below the count not
  // cached); raises only before anything changed (memory).
  bool bmRestoreInMemory(const std::vector<TvxBaseFile*>& files,
                         const std::vector<const std::vector<std::vector<uint8_t>>*>& images);
  // Frees every cached version of the file; the file leaves its transaction.
  void bmRemoveFile(TvxBaseFile* file);

  // ---- parked files (P1-P4); each takes the padlock ----
  // Takes a table file whose table closes (open or closed; in-memory files
  // are not parked): it is closed and, when P1 holds and it has blocks
  // cached beside block 0, parked under its name; otherwise its blocks are
  // removed and it is freed. A parked file of the same name goes first.
  // A failure to close passes on (the file and its blocks are gone then).
  void bmParkFile(std::unique_ptr<TvxBaseFile> file);
  // 16a: `file` is read once, front to back, from here on (the source of a
  // copy); `once` false: read as any other file again.
  void bmSetReadOnce(TvxBaseFile* file, bool once);
  // How long ago a file must have been last written to be parked (P2), in
  // nanoseconds; tests that park freshly written files set 0.
  static int64_t ParkSettleTime();
  static void SetParkSettleTime(int64_t nanoseconds);
  // The parked file named `name` (or the name `name` expands to), taken
  // back by the caller, who opens it and then calls bmReviveFile; null
  // when none is parked.
  std::unique_ptr<TvxBaseFile> bmUnparkFile(const std::string& name);
  // 130: the identity of the file parked under exactly `name` whose
  // descriptor, opened for reading and writing, stayed open and whose park
  // was settled (110), as the park found it; false (identity untouched)
  // when there is none.
  bool bmKeptHandleIdentity(const std::string& name, vxos::TFileIdentity& identity);
  // Parked files that keep their descriptor at most (110).
  static constexpr int32_t ParkedHandleLimit = 32;
  int32_t GetParkedHandleCount();
  // For a file taken back with bmUnparkFile and opened again: answers
  // whether its cached blocks still show the file (P2); when not, they are
  // all dropped with the owner's parked state (P5) and the next access
  // reads the header again.
  bool bmReviveFile(TvxBaseFile* file);
  // Frees every parked file whose name begins with `prefix`, compared
  // without regard to case (an empty prefix: all), with its blocks (P4).
  void bmDropParkedFiles(const std::string& prefix);
  int32_t GetParkedFileCount();
  // Closed files a refused park keeps whole until their last pin is given back (225).
  int32_t GetPinnedFileCount();

  // ---- commit and rollback (vxsrTransactions.cpp; each takes the padlock) ----
  // Commits the transaction's current level: a nested level into its outer
  // level (nothing is written; the level is freed); the outermost level (or
  // any level with writeThrough) in the order of the commit invariants: it
  // first waits until no file of the transaction is being written back by
  // another commit (6a) and raises 9218 for a file that waits for recovery
  // (6b); the journal first, then the blocks become committed and are
  // handed, with every file's stamped block 0, to `list` (or to a list made
  // and flushed here when none is given). Then trims the cache (forced); a
  // failure of that trim does not undo nor fail the commit. The caller does
  // not hold the padlock.
  void bmCommit(TvxBaseTransaction* transaction, TvxFlushList* list, bool writeThrough);
  // The outermost commit of a transaction that writes nothing (commit
  // invariant 449 of vxsrTransactions.h): true when it found nothing to
  // write, counted the commit and trimmed the cache as bmCommit would;
  // false, changing nothing, when the transaction has anything to write
  // (bmCommit then does the commit). The caller does not hold the padlock.
  bool bmCommitUnwritten(TvxBaseTransaction* transaction);
  // Rolls back the transaction's current level (a nested level is freed).
  void bmRollback(TvxBaseTransaction* transaction);
  // Rolls back `level` (deeper levels first); a nested level is freed.
  void bmRollbackLevel(TvxBaseTransactionLevel* level);

  // ---- version operations used by commit and rollback (padlock held by the
  // caller unless a line says otherwise; checked with VX_ASSERT_HELD) ----
  // Makes the newest changed version the committed one (outermost commit):
  // snapshots are kept first, the block is queued for writing unless the
  // file is in memory and loses its writer. writeThrough with a pinned
  // block commits a copy and keeps the changed version.
  void bmCommitBlock(TvxReadOnlyBlock* block, bool writeThrough);
  // Drops the newest changed version of `block`; a block left without
  // versions loses its writer, and an empty block that only its writer had
  // created is freed (answers true then).
  bool bmRollbackBlock(TvxReadOnlyBlock* block);
  // The file joins the transaction (on its first write to the file) or leaves it.
  // A file that leaves without its commit having taken its early writes
  // is cut back to its length before them (15).
  void bmFileLeave(TvxBaseFile* file);
  void bmFileJoin(TvxBaseFile* file, TvxBaseTransaction* transaction);
  // 15: notes a block the writer got new; once enough have gathered,
  // marks and pins the older ones that may be written early and answers
  // them (padlock held).
  std::vector<TvxModifiedBlock*> bmNoteNewBlock(TvxBaseFile* file, TvxBaseTransaction* transaction, uint32_t block);
  // 15: writes the versions bmNoteNewBlock answered, without the padlock,
  // and unpins their blocks; a version stays marked only once written. A
  // failed write leaves them unmarked (the commit writes them).
  void bmWriteEarly(TvxBaseFile* file, const std::vector<TvxModifiedBlock*>& versions) noexcept;
  // 15, C3: ahead of a journal that records after-images, every new block
  // of a file that wrote some early, or whose new blocks come to the early
  // write amount, is written (those not yet) and the file forced to disk;
  // the versions are marked as written early. Answers those files (their
  // marked blocks need no journal record, J2), and adds the runs written
  // to `runs` (328). Padlock held; raises when a write or the sync fails.
  std::vector<TvxBaseFile*> bmWriteAhead(TvxBaseTransaction* transaction, std::vector<TvxAheadRun>& runs);
  // 15: the file keeps its early writes (its commit took them): it forgets them.
  static void bmForgetEarly(TvxBaseFile* file) {
    file->earlyCandidates_.clear();
    file->earlyLength_ = -1;
  }
  // The committed image brought into memory (for writing it to the file).
  // Takes the padlock (the caller may hold it already).
  uint8_t* bmResidentImage(TvxReadOnlyBlock* block);
  // The image a commit of the block's newest changed version will write
  // (also the kept image of a discarded version; zeros when there is none),
  // or the committed image when the block is unchanged; pinned until
  // `release` is called. Takes the padlock (vxsrTransactions.cpp).
  const uint8_t* bmPendingImage(TvxReadOnlyBlock* block, TvxReleaseHandle& release);
  // Gives a block that was queued but not written back to what the file
  // holds: the newest snapshot's image, or no image (it is read again); a
  // pinned reader keeps the image it holds (5a). Takes the padlock (the
  // caller may hold it already).
  void bmReleaseQueuedBlock(TvxReadOnlyBlock* block);
  // The committed version takes `image` (owned; null: none). The old image
  // is freed, or retired while the block is pinned (5a). Padlock held.
  void bmReplaceImage(TvxReadOnlyBlock* block, TvxCacheBlock* image);
  // Frees retired images whose blocks are no longer pinned. Padlock held.
  void bmSweepRetired();
  // Spare images (13), padlock held: a copy of the version's image, made in
  // a spare when one of its size waits; an image given up by a version of
  // `block` (freed when the block is pinned or the list is full); freeing
  // them all.
  TvxCacheBlock* bmCopyImage(TvxBlockObject* from);
  void bmGiveUpImage(TvxReadOnlyBlock* block, TvxCacheBlock* image);
  // A spare of the size made for `temp`, taken off the list (its content is
  // undefined); null when none waits.
  TvxCacheBlock* bmTakeSpare(uint8_t sizeCode, TvxBaseTempStorage* temp);
  void bmFreeSpares();
  // Ends the write-back of `file` by one flush list and wakes commits
  // waiting for it (6a). Padlock held.
  void bmEndWriteBack(TvxBaseFile* file);
  // Undoes a journalled commit whose write-back failed (C5): the committed
  // versions take the list's before-images again at once, every file of the
  // commit is written back to them from the journal's undo, and the journal
  // goes; when that fails the files wait for recovery (6b). Never raises.
  void bmUndoCommit(TvxFlushList* list);

  // ---- lingering chains of journals (J13-J17; vxsrTransactions.cpp) ----
  // Retires the journal lingering in `slot`: every file it covers is forced
  // to disk, then, with makeUseless, its first record is unsealed and forced
  // to disk (else the caller, holding the slot, writes its own journal over
  // it). The files stop being covered. Padlock held; nobody else holds the
  // slot. On failure the files wait for recovery (6b), the slot is kept for
  // recovery and the failure passes on.
  void bmRetireLingering(TvxJournalSlot* slot, bool makeUseless);
  // The files of a commit written without being forced to disk are covered
  // by the chain in `slot`, which the caller holds; its group, complete on
  // disk, ends at `chainEnd` and joins the chain (J13, J16). Takes the padlock.
  void bmLinger(TvxJournalSlot* slot, const std::vector<TvxBaseFile*>& files, int64_t chainEnd);
  // The chain in `slot` stays for recovery: its covered files wait for it
  // (6b). Takes the padlock.
  void bmKeepLingeringForRecovery(TvxJournalSlot* slot);
  // A reusable journal file was given back: wakes commits waiting for it.
  void bmSlotReleased();
  // Waits, the padlock released meanwhile, until no other commit holds the
  // reusable journal file whose chain covers `file` (J15). Padlock held once.
  void bmWaitForSlot(TvxBaseFile* file);
  // While another commit holds `slot`: waits, the padlock released, until
  // a reusable journal file is given back or a write-back ends, and
  // answers true (the caller looks again: what it saw may have changed);
  // false at once when nobody else holds it. Padlock held once.
  bool bmWaitForSlotFree(TvxJournalSlot* slot);
  // Before a commit writes anything: retires every lingering journal that
  // covers a file of `t`, except one in `own` (the reusable file the
  // commit's journal takes, whose BeginCommit retires it). Padlock held.
  void bmRetireForCommit(TvxBaseTransaction* t, TvxJournalSlot* own);
  // Retires the lingering journal covering `file`, if any. Takes the padlock.
  void bmRetireFile(TvxBaseFile* file);
  // Takes `slot`, retires its lingering chain in full and gives the slot
  // back. A slot held elsewhere (a commit waits for its holder first, J15;
  // a kept slot) leaves its files waiting for the recovery of its journal
  // and raises 9218 (write failure). Padlock held.
  void bmRetireSlot(TvxJournalSlot* slot);
  // The files wait for the recovery of `journal` (6b). Takes the padlock.
  void bmKeepForRecovery(const std::vector<TvxBaseFile*>& files, const std::string& journal);

  // ---- sequence numbers and snapshot ids ----
  uint64_t bmGetSequence();
  uint64_t bmNextSequence();
  void bmRaiseSequence(uint64_t value);
  void bmAddSnapshot(TvxBaseTransaction* transaction);
  void bmRemoveSnapshot(TvxBaseTransaction* transaction);
  int32_t bmSnapshotCount();

  // ---- memory tiers, eviction and statistics ----
  void bmSetMaxRAM(int32_t mb);
  // Bytes of new blocks written early at a time (invariant 15; the writing
  // starts once twice as many have gathered); 0 writes none early.
  void bmSetEarlyWriteBytes(int32_t bytes) { earlyWriteBytes_.store(std::max(0, bytes), std::memory_order_relaxed); }
  int32_t bmGetMaxRAM() const { return maxRAM_; }
  // Replaces the temporary storage (null storage for 0); spilled images come
  // back into memory first.
  void bmSetTempStoreSize(int64_t size);
  // Evicts while over budget, then trims the tracked lists. Takes the
  // padlock (the caller may hold it already).
  void bmTrimCache(bool force);
  // Bytes other work may still use.
  int64_t bmGetMemoryHeadroom();
  virtual void GetStatsCaptions(vxos::TStringList& list);
  virtual void GetStatsValues(vxos::TStringList& list);
  virtual void GetStatsEmpty(vxos::TStringList& list);

  // ---- properties ----
  TvxPadlock& GetPadlock() { return padlock_; }
  TvxBaseTempStorage* GetTempStorage() const { return tempStorage_.get(); }
  const std::string& GetTempStorePath() const { return tempStorePath_; }
  IvxReplicationLog* GetReplicationLog() const { return replicationLog_.get(); }
  // Takes ownership of `log` (null: none).
  void SetReplicationLog(IvxReplicationLog* log) { replicationLog_.reset(log); }
  void bmCountBlockRead() noexcept { blocksRead_.fetch_add(1, std::memory_order_relaxed); }
  void bmCountBlockWritten() noexcept { blocksWritten_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t GetBlocksRead() const { return blocksRead_.load(); }
  uint64_t GetBlocksWritten() const { return blocksWritten_.load(); }
  // Counters of commits and rollbacks kept by the transactions.
  void bmCountCommit(bool nested) { ++(nested ? nestedCommits_ : commits_); }
  void bmCountRollback(bool nested) { ++(nested ? nestedRollbacks_ : rollbacks_); }
  // Bookkeeping bytes of the cache (10a): block objects, cache block objects
  // and image allocation overhead, lookup nodes, retired images.
  int64_t GetBookkeepingBytes() const { return bookkeeping_; }
  void bmAddBookkeeping(int64_t bytes) { bookkeeping_ += bytes; }
  // Images retired while pinned and not yet freed (5a).
  int32_t GetRetiredCount() const { return static_cast<int32_t>(retired_.size()); }
  // Spare images waiting for the next copy of a version (13).
  int32_t GetSpareCount() const { return static_cast<int32_t>(spare_.size()); }
  // Inspection (padlock held or single-threaded): budget, used and tracked units.
  int32_t GetAvailable(TvxTier tier, TvxListKind kind) const { return available_[tier][kind]; }
  int32_t GetUsed(TvxTier tier, TvxListKind kind) const { return used_[tier][kind]; }
  int32_t GetTracked(TvxTier tier, TvxListKind kind) const { return tracked_[tier][kind]; }
  bool GetTier1() const { return tier1_; }
  uint64_t GetMisses(TvxListKind kind) const { return misses_[kind]; }
  // Folds the hits taken without the padlock first (H5); takes the padlock
  // unless the caller holds it.
  uint64_t GetHits(TvxTier tier, TvxListKind kind) {
    if (padlock_.IsHeldByCurrentThread()) {
      bmFoldAllHits();
      return hits_[tier][kind];
    }
    TvxPadlockGuard g(padlock_);
    bmFoldAllHits();
    return hits_[tier][kind];
  }
  uint64_t GetEvictions(TvxTier tier, TvxListKind kind) const { return evictions_[tier][kind]; }
  // The cached read-only block, or null.
  TvxReadOnlyBlock* bmFindBlock(TvxBaseFile* file, uint32_t block);
  // Checks the invariants above that the structures can show (2, 4, 5a, P1, 205, 552,
  // 9, 10, 10a, 11, 13, H1, H3 and C1) and raises, naming the invariant, at the first
  // that does not hold. Takes the padlock; for tests and diagnostics (it
  // walks every block).
  void bmCheckInvariants();
  // The memory manager's read-only page of 64 KB of zeros that empty versions read as.
  static const uint8_t* ZeroBlock();

 protected:
  // Commits the transaction's outermost level at once with write-through
  // when memory runs short; answers false when it cannot (nested: the
  // transaction's write-through becomes pending; another commit of it is
  // running; the commit failed, which marks the transaction failed).
  virtual bool bmCommitWriteThrough(TvxBaseTransaction* transaction);

 private:
  // The hit path (H1-H5). A cached get without the padlock: the image of a
  // published block, pinned, or null (then the padlocked path runs).
  uint8_t* bmTryHit(TvxBaseFile* file, uint32_t block, TvxReleaseHandle& release) noexcept;
  // 592: the hit of a published block of an earlier use epoch, under the
  // padlock; null when the block no longer publishes its image.
  uint8_t* bmHitNoting(TvxBaseFile* file, uint32_t block, TvxReleaseHandle& release) noexcept;
  // The padlocked get.
  // `onlyWritten` (with `patch`): for writing only when the transaction
  // already writes the block (bmGetWrittenBlockForPatch).
  // `held` (a read): notes what 616 allows.
  uint8_t* bmGetBlockLocked(TvxBaseFile* file, TvxBaseTransaction* transaction, bool forWrite, uint32_t block,
                            TvxReleaseHandle& release, TvxBlockPatch* patch = nullptr, bool onlyWritten = false,
                            TvxMissKind miss = TvxMissKind::Cached, TvxHeldWrite* held = nullptr);
  // Publishes the block's committed image for hits when H1 allows it; padlock held.
  void bmPublishHit(TvxReadOnlyBlock* block);
  // Withdraws it (H2); padlock held.
  void bmWithdrawHit(TvxReadOnlyBlock* block) {
    if (block->hitImage_.load(std::memory_order_relaxed)) block->hitImage_.store(nullptr, std::memory_order_seq_cst);
  }
  // Folds the released hits of `block` (H5): answers whether there were any.
  bool bmFoldHits(TvxReadOnlyBlock* block);
  // Every block's; padlock held.
  void bmFoldAllHits();
  // Puts an unhooked block or lookup node aside until no hit section can
  // see it (H4); drains the limbo when it is full. Padlock held.
  void bmRetireBlock(TvxReadOnlyBlock* block);
  void bmRetireNode(TvxBaseFile* file, TvxLookupNode* node);
  // Frees what waits in the limbo (H4). Padlock held.
  void bmDrainLimbo();
  // The committed image of a CLEAN block without one, read from its file
  // with the blocks after it when the miss continues a forward run (16),
  // else with its cluster's (472).
  // Padlock held.
  // `miss`: what becomes of the images it reads (296, 344).
  void bmLoadCommitted(TvxReadOnlyBlock* block, TvxMissKind miss = TvxMissKind::Cached);
  // How many blocks from `block` on the miss reads (16); notes the run in
  // the file. Padlock held.
  // The run a miss of `block` reads (16); `past`/`pastCount`: the blocks
  // the run it continues read last (none: 0).
  uint32_t bmReadAheadRun(TvxBaseFile* file, uint32_t block, uint32_t& past, uint32_t& pastCount);
  // 16a, 296: the committed images of the CLEAN, unpinned blocks among
  // `count` blocks from `first` go back to the allocator; `onceOnly`: of
  // those whose image came with a once or scan miss (296, 344).
  void bmDropReadOnce(TvxBaseFile* file, uint32_t first, uint32_t count, bool onceOnly = false);
  bool bmTakesReadAhead(const TvxReadOnlyBlock* b) const;
  // The cluster a miss of `block` that continues no run reads (472): the
  // first block in `start`, the count answered (1: the block alone).
  // Padlock held.
  uint32_t bmClusterRun(TvxBaseFile* file, uint32_t block, uint32_t& start);
  // Getting an image (padlock held).
  uint8_t* bmImageFor(TvxReadOnlyBlock* block, TvxBaseTransaction* transaction, bool forWrite,
                      TvxReleaseHandle& release, TvxMissKind miss = TvxMissKind::Cached);
  // True when the new version's image was made here as zeros (a block
  // with no content yet and no version).
  bool bmMakeWriter(TvxReadOnlyBlock* block, TvxBaseTransaction* transaction);
  TvxReadOnlyBlock* bmCreateBlock(TvxBaseFile* file, uint32_t block, bool empty);
  void bmFreeBlock(TvxReadOnlyBlock* block);
  void bmKeepSnapshots(TvxReadOnlyBlock* block);
  // Commit and rollback steps (vxsrTransactions.cpp).
  void bmCommitLevel(TvxBaseTransaction* transaction, TvxFlushList* list, bool writeThrough);
  // Empties `list` and keeps its room for the next commit's before-images
  // when it is larger than the room kept and at most vxKeptBeforeListBytes.
  // Padlock held.
  void bmKeepBeforeRoom(std::vector<TvxBeforeImage>& list) noexcept;
  void bmCommitNested(TvxBaseTransactionLevel* level);
  void bmRollbackOneLevel(TvxBaseTransactionLevel* level);
  void bmRollbackAll(TvxBaseTransaction* transaction);
  void bmDropVersion(TvxModifiedBlock* version);
  // Invariant 14: the kept ranges of a level at its commit and rollback,
  // and those of a file's versions before they are freed.
  // Invariant 17: the fast get of a kept block (no padlock; null when it
  // does not serve), keeping a patched block, making a block's slot stale,
  // giving back every pin of a transaction's slots (or only the retired
  // ones) - the last three with the padlock held.
  uint8_t* bmKeptForPatch(TvxBaseFile* file, TvxBaseTransaction* t, uint32_t block, TvxReleaseHandle& release,
                          TvxBlockPatch& patch);
  void bmKeepForPatch(TvxReadOnlyBlock* b, TvxBaseTransaction* t, TvxModifiedBlock* version, uint8_t* image);
  void bmStaleWriterKept(TvxReadOnlyBlock* b);
  void bmDropWriterKept(TvxBaseTransaction* t, bool retiredOnly = false);
  // Checked builds: the copy of a patched image a checked level keeps (14).
  void bmNoteCheckedPatch(TvxBaseTransaction* t, TvxModifiedBlock* patched, const uint8_t* image, size_t size);
  void bmPassKept(TvxBaseTransactionLevel* level);
  void bmUndoKept(TvxBaseTransactionLevel* level);
  void bmForgetKept(TvxBaseFile* file);
  void bmMoveVersion(TvxModifiedBlock* version, TvxBaseTransactionLevel* level);
  void bmResetWriterUsedBlocks(TvxBaseTransaction* transaction);
  // Waits, with the padlock released, until no file of the transaction is
  // being written back (6a); padlock held once by the caller.
  void bmWaitForWriteBacks(TvxBaseTransaction* transaction);
  // 9218 when a file of the transaction waits for recovery (6b).
  void bmCheckFilesUsable(TvxBaseTransaction* transaction);
  // Does block 0 of `file` carry a sequence number below the transaction's?
  bool bmHeaderBehind(TvxBaseFile* file, TvxBaseTransaction* transaction);
  // Brings block 0 of `file` up to the transaction: when it is not cached
  // or behind, the transaction becomes its writer (which stamps its
  // sequence number into it); with commit that version is committed at once.
  void bmStampHeader(TvxBaseFile* file, TvxBaseTransaction* transaction, bool commit, bool writeThrough);
  void bmSnapshotConsistency(TvxBaseTransaction* transaction);
  void bmLinkWritten(TvxReadOnlyBlock* block, TvxBaseTransaction* transaction);
  void bmUnlinkWritten(TvxReadOnlyBlock* block);
  // Lookup tree.
  void bmTreeInsert(TvxBaseFile* file, TvxReadOnlyBlock* block);
  void bmTreeRemove(TvxBaseFile* file, uint32_t block);
  // Tier lists.
  void bmListAppend(TvxTier tier, TvxListKind kind, bool tracked, TvxBlockObject* obj);
  // Moves a listed version to the oldest end of its main list (472).
  void bmListMakeOldest(TvxBlockObject* obj);
  void bmListRemove(TvxTier tier, TvxListKind kind, bool tracked, TvxBlockObject* obj);
  void bmForget(TvxBlockObject* obj);
  bool bmOverBudget(TvxTier tier) const;
  // Is there trim work at all: retired images to sweep (5a), a tier over
  // its budget (10a) or a tracked list longer than its limit? The get paths
  // ask this, a few comparisons, and trim only when it answers true, so
  // that a cached get does no trim work within budget. Padlock held.
  bool bmTrimDue() const;
  // bmTrimCache with the padlock held; `writer`: the transaction whose own
  // get or commit runs the trim, the only one whose versions the trim may
  // commit write-through (1).
  void bmTrimLocked(bool force, TvxBaseTransaction* writer = nullptr);
  void bmTrimTier(TvxTier tier, bool force);
  void bmTrimTracked(TvxTier tier);
  void bmEachCacheBlock(void (*fn)(TvxCacheBlock*, void*), void* arg);
  TvxEvictAnswer bmEvictReadOnly(TvxReadOnlyBlock* block);
  // Frees the parked files left with nothing but block 0 (P3). Padlock held.
  void bmSweepParked();
  // Does P1 hold for `file` (padlock held)? beforeClose: a journal
  // lingering over it does not count, its close retires it (J15).
  bool bmParkable(TvxBaseFile* file, bool beforeClose = false) const;
  // P1a: no block of `file` changed, queued, snapshotted or pinned, from
  // the counts (checked builds only). Padlock held.
  bool bmBlocksHoldNothing(const TvxBaseFile* file) const;
  // The same before a close (beforeClose), from the blocks used since the
  // last such check only; starts a new use epoch (205). Padlock held.
  bool bmParkableSinceCheck(TvxBaseFile* file);
  // 225: keeps a file whose park was refused, closed and whole, while a
  // block of it is pinned (true: taken); what else holds it goes first (285).
  bool bmKeepWhilePinned(std::unique_ptr<TvxBaseFile>& file);
  // 285: drops what a transaction or snapshot holds of a closed file,
  // retiring the images a pin may have handed out. Padlock held.
  void bmDropHoldsForPins(TvxBaseFile* file);
  // 225: removes and frees the files kept so whose pins were all given
  // back (all: every one, at the manager's end). Padlock held.
  void bmFreeUnpinnedFiles(bool all);
  // 205: the block joins its file's blocks of the current use epoch. Padlock held.
  void bmNoteUsed(TvxReadOnlyBlock* block) noexcept;
  void bmUnnoteUsed(TvxReadOnlyBlock* block) noexcept;
  // 552: the block leaves the list of the blocks the last check walked.
  void bmUnnotePrevUsed(TvxReadOnlyBlock* block) noexcept;
  // 552: the blocks the last check walked, back on the current epoch's list.
  void bmRenotePrevUsed(TvxBaseFile* file) noexcept;
  // 552: forgets the blocks the last check walked (their links only).
  static void bmForgetPrevUsed(TvxBaseFile* file) noexcept;
  // 205, 552: takes `block` out of the use list that starts at `first`.
  static void bmUnlinkUsed(TvxReadOnlyBlock* block, TvxReadOnlyBlock*& first) noexcept;
  // Pins `block` under the padlock (5), noting its use (205).
  void bmPin(TvxReadOnlyBlock* block) noexcept;
  // P1 for a file whose blocks were found parkable while nobody but the
  // caller had the file since (its close, its time parked): only the file
  // can have changed, so only the file is looked at (checked builds walk
  // the blocks again).
  bool bmStillParkable(TvxBaseFile* file) const;
  // The file's own part of P1.
  static bool bmFileParkable(TvxBaseFile* file, bool beforeClose);
  // Takes `file` out of the parked files and frees it with its blocks.
  void bmFreeParked(TvxBaseFile* file);
  // Closes the descriptors of the oldest parked files that keep one, so
  // that the one about to be parked makes ParkedHandleLimit (110).
  void bmLimitParkedHandles();
  TvxEvictAnswer bmEvictModified(TvxModifiedBlock* version);

  TvxPadlock padlock_;
  int32_t maxRAM_ = 0;  // MB
  std::string tempStorePath_;
  std::unique_ptr<TvxBaseTempStorage> tempStorage_;
  TvxReadOnlyBlock* firstBlock_ = nullptr;  // all read-only blocks
  TvxReadOnlyBlock* lastBlock_ = nullptr;
  struct TvxTierList {
    TvxBlockObject* oldest = nullptr;
    TvxBlockObject* newest = nullptr;
  };
  TvxPerTier<TvxPerListKind<TvxTierList>> main_;
  TvxPerTier<TvxPerListKind<TvxTierList>> trackedList_;
  TvxPerTier<TvxPerListKind<int32_t>> tracked_;
  TvxPerTier<TvxPerListKind<int32_t>> used_;
  TvxPerListKind<uint64_t> misses_;
  TvxPerTier<TvxPerListKind<uint64_t>> hits_;       // Allocated and Mapped used
  TvxPerTier<TvxPerListKind<uint64_t>> evictions_;  // Allocated and Mapped used
  uint64_t commits_ = 0, rollbacks_ = 0, nestedCommits_ = 0, nestedRollbacks_ = 0;
  TvxPerTier<uint64_t> nothingFreedTick_;     // last eviction pass that freed nothing
  TvxPerTier<uint64_t> entered_;              // units that ever entered each tier (10a)
  TvxPerTier<uint64_t> nothingFreedEntered_;  // entered_ at the last pass that freed nothing
  int64_t bookkeeping_ = 0;            // bookkeeping bytes (10a)
  struct TvxRetiredImage {
    TvxReadOnlyBlock* Block;
    TvxCacheBlock* Image;
  };
  std::vector<TvxRetiredImage> retired_;  // images of pinned blocks replaced (5a)
  std::vector<TvxCacheBlock*> spare_;     // spare images (13)
  // bmRestoreInMemory's lists (140, 256), kept between calls for their room.
  struct TvxRestoreOverwrite {
    TvxReadOnlyBlock* Block;
    const uint8_t* Wanted;
  };
  std::vector<TvxRestoreOverwrite> restoreOverwrites_;
  std::vector<TvxReadOnlyBlock*> restoreEmptied_;
  // The room of the last commit's before-image list (always empty, at most
  // vxKeptBeforeListBytes), taken by the next commit: the pages a list of
  // one entry per written block reaches are touched once, not per commit.
  std::vector<TvxBeforeImage> spareBefore_;
  // Unhooked read-only blocks and lookup nodes waiting until no hit section
  // can see them (H4).
  std::vector<TvxReadOnlyBlock*> limboBlocks_;
  std::vector<TvxLookupNode*> limboNodes_;
  int32_t limboHold_ = 0;  // > 0: a file's removal drains once at its end (H4)
  // Write-backs ending (6a): the generation rises under the padlock, waiters
  // sleep on the condition without it.
  std::atomic<uint64_t> writeBackGeneration_{0};
  std::mutex writeBackMutex_;
  std::condition_variable writeBackEnded_;
  TvxPerTier<TvxPerListKind<int32_t>> available_;  // budgets in units
  bool tier1_ = false;            // a tier-1 budget exists
  uint64_t sequence_ = 0;
  std::vector<uint8_t> snapshotIds_;
  std::vector<TvxBaseTransaction*> snapshots_;
  int32_t snapshotCount_ = 0;
  std::atomic<uint64_t> blocksRead_{0};
  std::atomic<uint64_t> blocksWritten_{0};
  std::unique_ptr<IvxReplicationLog> replicationLog_;
  TvxBaseTransaction* committing_ = nullptr;  // transaction whose outermost commit runs
  TvxBaseTransaction* trimFor_ = nullptr;     // 1: the writer of the trim that runs (bmTrimLocked)
  std::vector<TvxBaseFile*> parked_;  // parked files, owned (P1-P3)
  std::vector<TvxBaseFile*> pinnedFiles_;  // closed files kept whole while a block is pinned, owned (225)
  std::atomic<int32_t> earlyWriteBytes_{vxEarlyWriteBytes};  // 15
  bool parkedSweepDue_ = false;       // an eviction freed a block of a parked file (P3)

  friend class TvxBlockObject;
  friend class TvxReadOnlyBlock;
  friend class TvxModifiedBlock;
  friend class TvxBlockSnapShot;
  friend class TvxBaseFile;
  friend class TvxFlushList;
  friend class TvxBaseTransaction;  // its end gives back its kept blocks (17)
};

// Spare images kept at most (13).
constexpr size_t vxSpareLimit = 16;
// 15a: whether an image written early gives its memory back and is read
// from its file again when needed (true), or stays in memory (tests
// compare both).
// Also whether a commit's append written ahead gives its images back once
// written back (328).
extern bool vxHoldEarlyImagesInFile;


// Unhooked blocks and lookup nodes the limbo holds before it is drained (H4).
constexpr size_t vxLimboLimit = 64;

// Inline: the cached get ends with it.
inline void TvxReleaseHandle::Release() noexcept {
  if (Block) {
    if (Hit)
      Block->HitUnpin();
    else
      Block->Unpin();
    Block = nullptr;
    Hit = false;
  }
}

inline bool TvxBaseFile::bfWritingBack() const {
  VX_ASSERT_HELD(bufferManager_->padlock_);  // 1
  return writingBack_ > 0;
}

inline const std::string& TvxBaseFile::bfGetRecoveryJournal() const {
  VX_ASSERT_HELD(bufferManager_->padlock_);  // 1
  return recoveryJournal_;
}

inline bool TvxBaseFileHeaderAccessFactory::PassesBlockHeader(const uint8_t* image, uint32_t block,
                                                              int32_t owner) const {
  if (!ownerAtUsableSize_) return false;
  const uint32_t stored = vxsr::GetU32(image + 4);
  return owner == 0 ? stored == block || stored == 0
                    : stored == block && vxsr::GetI32(image + file_->GetUsableSize()) == owner;
}

inline bool TvxBufferManager::bmOverBudget(TvxTier tier) const {
  // 10a: the bookkeeping bytes count against tier 2, with the images.
  const int64_t bookkeeping = tier == TvxTier::Mapped ? (bookkeeping_ + vxCacheUnitSize - 1) / vxCacheUnitSize : 0;
  return used_[tier][TvxListKind::Recently] + used_[tier][TvxListKind::Frequently] + bookkeeping >
         available_[tier][TvxListKind::Recently] + available_[tier][TvxListKind::Frequently];
}

inline bool TvxBufferManager::bmTrimDue() const {
  VX_ASSERT_HELD(padlock_);  // 1
  // The same thresholds bmTrimLocked acts on: past none of them it would
  // change nothing.
  if (!retired_.empty() || bmOverBudget(TvxTier::Mapped) || bmOverBudget(TvxTier::Allocated)) return true;
  for (TvxTier tier : {TvxTier::Allocated, TvxTier::Mapped})
    if (tracked_[tier][TvxListKind::Recently] > available_[tier][TvxListKind::Frequently] ||
        tracked_[tier][TvxListKind::Frequently] > available_[tier][TvxListKind::Recently])
      return true;
  return false;
}

// ---- unit start-up ----
void vxsrBufferManagerInit();
// Frees the header access factory registry.
void vxsrBufferManagerFini();
