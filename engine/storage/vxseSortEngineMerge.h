// The merge sort: the external sort engine that rewrites a table in the
// order of an index (TvxBaseSortEngine).
//
// Records are collected in a memory buffer (at the buffered record length, a
// multiple of 16; each record's key and its 12-byte order entry come on
// top). The buffer starts at 256 KB; past that it takes a whole chunk (1 MB
// of records, or the engine's buffer limit when that is smaller: 64 MB
// unless the constructor names another) at once, its arrays (records, keys,
// order entries and the radix sort's second array) side by side in one
// block of at least 2 MB, mapped in huge pages where the platform has
// them: a fresh page's fault, far dearer under virtualisation than its use,
// then comes once per 2 MB and not per 4 KB. A full buffer is sorted in
// place through its order entries (below).
//
// Everything that fits the limit is sorted and read from memory and no
// table is made. A sort that fits one buffer is read straight from it; else
// each full buffer is copied in sorted order into a memory run (its
// records side by side at the record length, their order words and keys
// in arrays beside them unless the words are record words, which the merge
// reads from the records again: 8 bytes of fresh memory a record less) in the engine's run memory (blocks of 16 MB,
// filled one after the other, huge pages as above), and the buffer starts
// again, so that every sort works in memory the one before touched. When
// reading starts the memory runs are merged through a tournament of losers
// while the records are read.
//
// Once the records in memory reach the limit, the memory runs and the
// buffer are merged into one sorted run in a private temporary table
// (vxsrTemporaryCursor.h; without memory runs the sorted buffer goes in as
// it is), and the run memory is filled again with the next records. When
// reading starts the table runs are merged at most five at a time: while
// more than five exist, the five oldest are merged into a new run appended
// to the list; the last (at most five) are merged while the records are
// read.
//
// A buffer is sorted by its order words (a radix sort over the bits in
// which the words differ), then entries of equal words by their keys unless
// the words are complete; without words by an iterative quicksort
// (explicit stack of 32 ranges, median of three from 16 entries up, short
// ranges by insertion).
//
// Order words (the dictionary's TvxKeyOrderWords): each record's order
// entry carries a 64-bit word that orders as the sort key's leading fields
// do (null rank, value, direction: integers, dates and times, byte arrays,
// the first characters of texts compared by their bytes), so most
// comparisons are one integer comparison; equal words fall back to the
// full key comparison unless the word holds the whole key. A word that
// holds the whole key of fields copied from the record as they are is read
// from the record itself, and no key is built. The words are sorted by the
// dictionary's radix sort over the bits in which they differ
// (vxSortByOrderWord).
//
// Invariants:
// S1. Records keep their place in the buffer (the buffer moves as a whole
//     when it grows); only order entries move (a memory run is a sorted
//     copy, S180). The sort key of each buffered
//     record is built once, into a key array parallel to the buffer, together
//     with its order word, and comparisons compare those (the key engine's
//     record comparison: key built ignoring the filter, all fields compared);
//     with record words only the word is made, and it decides alone.
// S2. The quicksort pushes the larger sub-range and continues with the
//     smaller, so its stack never holds more than log2(records) ranges; a
//     full stack raises 8962 instead of writing past it.
// S3. Every 100th round of a partition's exchange loop, every pass of the
//     radix sort over the words, and the first and
//     then every 1000th record of an intermediate merge call vxCheckTimeout
//     (15461 when the deadline is reached).
// S4. A run enters the run list only after all its records were inserted; a
//     failed run write frees its cursor and answers the code. Every run
//     cursor is freed exactly once: when its run is exhausted, or when the
//     engine is destroyed.
// S5. Merging takes the strictly smallest key; ties go to the lower merge
//     slot. An exhausted run leaves its slot to the last open run.
// S7. Order words agree with the key comparison: a word smaller than
//     another belongs to a smaller key; equal words decide nothing unless
//     the engine's words are complete (then the keys are equal).
// S8. Run tables are written in batches (RecordInsertBatch: one change of
//     the table per batch) of the records that fill vxMergeSortBatchBytes,
//     in run order; a run is complete only after its last batch went in
//     (S4), and a failed batch fails its run.
// S180. Memory runs hold what their chunk held, in its sorted order: a
//     memory run enters the list only once all its records, words and keys
//     are copied; the records in memory (memory runs and buffer) never pass
//     the limit in records, and reaching it writes all of them as one table
//     run before the next record is taken.
// S181. The tournament over the memory runs: each inner node holds the run
//     that lost there, the winner is the run whose current record is the
//     smallest (word, then key unless the words are complete, then the
//     lower run number: records of equal keys come in the order they were
//     put when the words are complete); an exhausted run loses to every
//     other. After the winner moves on, only its path to the root is played
//     again.
// S182. Writing the memory runs into a table run merges them from their
//     beginnings; a failed or timed-out write frees the table's cursor and
//     keeps every memory run whole (positions back at their beginnings), so
//     that no record is lost and a later write starts over.
// S9. Runs are read back in batches as well (RecordGetBatch of at most
//     vxMergeSortReadBatchBytes, no BLOBs or bookmarks), each run's current
//     record read in place in its batch. A batch's entries are checked
//     against the batch's size and the record length (8962); the code that
//     ended a batch counts once its records are used up: 8706 ends the
//     run, any other is raised (S6).
//
// States: 0 new --Put--> 1 collecting --first Get/Iterate--> 2 finished.
// Put after finishing answers 12289: the records read so far would be mixed
// with new ones. S6: once reading has raised (a run table's error, a
// time-out), every later Get and iteration raises the same code: the runs
// may have lost their place, and a sequence with gaps must not pass for the
// sorted table.
#pragma once
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "vxllBytes.h"
#include "vxsdKeyEngineComp.h"
#include "vxllStreams.h"
#include "vxsdServerEngine.h"
#include "vxsrSortEngineBase.h"

VX_DECLARE_EXCEPTION(EvxMergeSortEngineException, EvxServerException);

constexpr int64_t vxMergeSortBufferLimit = int64_t{64} << 20;  // the record buffer's default limit, 64 MB
constexpr int32_t vxMergeSortInitialBuffer = 0x40000;           // the record buffer's first size, 256 KB
constexpr int32_t vxMergeSortChunkBytes = 0x100000;            // buffered records sorted into a memory run, 1 MB
// The least block of a buffer past its first size: one huge page, less the
// memory manager's trailer's 64 KB.
constexpr int32_t vxMergeSortWorkingBytes = (2 << 20) - 0x10000;
// A block of run memory: 16 MB less the memory manager's trailer's 64 KB,
// so that the block's mapping is whole huge pages.
constexpr int64_t vxMergeSortRunMemoryBytes = (int64_t{16} << 20) - 0x10000;
constexpr int vxMergeSortStackSize = 32;             // ranges of the quicksort stack
constexpr int vxMergeSortFanIn = 5;                  // runs merged at once
constexpr int vxMergeSortMedianMinimum = 16;         // ranges from this size take the median of three
constexpr int vxMergeSortInsertionMaximum = 12;      // ranges up to this size are sorted by insertion
constexpr int vxMergeSortPartitionCheckRounds = 100; // partition rounds between time-out checks
constexpr int vxMergeSortMergeCheckRecords = 1000;   // merged records between time-out checks
constexpr int32_t vxMergeSortReadAhead = 16;         // records fetched ahead when read from memory
constexpr int32_t vxMergeSortBatchBytes = 0x10000;   // records written to a run table at once, 64 KB
// Records read from a run table at once: a batch fills at most 64 KB, so
// that the five batches of a merge stay in the processor's cache and their
// memory streams are kept by the thread for the next merge (vxllStreams.h,
// invariant 6) instead of being reserved and faulted in again.
constexpr int32_t vxMergeSortReadBatchBytes = 0x10000;
constexpr uint8_t vxGroupStartFlag = 0xFF;           // the group-start byte of Iterate

class TvxMergeSortEngine : public TvxBaseSortEngine {
  VX_CLASS_INFO(TvxMergeSortEngine, TvxBaseSortEngine)
 public:
  // `bufferLimit`: the bytes of records held in memory before the first
  // run is written (at least one record is held). `chunkBytes`: the
  // buffered records sorted at once into a memory run (the tests make it
  // small).
  TvxMergeSortEngine(TvxAbstractDatabase* database, TvxIndexDescriptor* sortIndex, TvxDataDictionary* dictionary,
                     int64_t bufferLimit = vxMergeSortBufferLimit, int32_t chunkBytes = vxMergeSortChunkBytes);
  ~TvxMergeSortEngine() override;

  int32_t Put(const void* record) override;
  int32_t Get(void* record) override;
  // Delivers every remaining record: copied into `record` when given, else
  // the callback sees the engine's own copy. `groupStart` (when given) and
  // the callback's flag tell the first record of each run of equal keys.
  // True when at least one record was delivered and the callback never
  // stopped the walk.
  bool Iterate(void* record, bool* groupStart, void* context, TvxSortIterateProc callback) override;
  // Delivers the next group of equal keys and stops before the first record
  // of the next group, which the next call starts with.
  bool IterateGroup(void* record, void* context, TvxSortIterateProc callback) override;

  // For tests and diagnostics.
  int32_t GetMaximumRecords() const { return maxRecords_; }
  // True when the order words hold the whole sort key (S7).
  bool GetOrderWordsComplete() const { return words_.Complete(); }
  int32_t GetRunCount() const { return static_cast<int32_t>(runs_.size()); }
  int64_t GetTotalRecords() const { return totalRecords_; }
  int32_t GetState() const { return state_; }
  // Runs written so far (intermediate merges included).
  int32_t GetRunsWritten() const { return runsWritten_; }
  // Memory runs held now, and the records a buffer takes before it becomes one.
  int32_t GetMemoryRunCount() const { return static_cast<int32_t>(memoryRuns_.size()); }
  int32_t GetChunkRecords() const { return chunkRecords_; }

 private:
  // An order entry: the record's order word (S7) and its index in the buffer
  // (12 bytes: the entries are what the sort moves).
  struct __attribute__((packed)) TOrderEntry {
    uint64_t Word;
    uint32_t Index;
  };
  uint8_t* msRecord(int32_t index) const { return buffer_ + static_cast<size_t>(index) * bufferedRecordLength_; }
  // The key of a buffered record (nil with record words: no keys are kept).
  uint8_t* msKey(int32_t index) const {
    return keys_ ? keys_ + static_cast<size_t>(index) * keyLength_ : nullptr;
  }
  // A record's order word, and its key unless the words are record words
  // (complete, so no comparison reads a key): into `key`.
  uint64_t msKeyAndWord(const void* record, uint8_t* key) {
    if (words_.FromRecords()) return words_.RecordWord(static_cast<const uint8_t*>(record));
    msBuildKey(record, key);
    return words_.Word(key);
  }
  // The key order of two (word, key) pairs (S7).
  int msCompare(uint64_t word1, const uint8_t* key1, uint64_t word2, const uint8_t* key2) const {
    if (word1 != word2) return word1 < word2 ? -1 : 1;
    return words_.Complete() ? 0 : keyEngine_->CompareKeysFull(key1, key2);
  }
  bool msLess(const TOrderEntry& a, const TOrderEntry& b) const {
    return msCompare(a.Word, msKey(static_cast<int32_t>(a.Index)), b.Word, msKey(static_cast<int32_t>(b.Index))) < 0;
  }
  void msBuildKey(const void* record, void* key);
  void msGrowBuffer();
  // Sorts the order entries: by their words (a radix sort over the bits
  // in which the words differ), then entries of equal words by their keys
  // unless the words are complete; without words by the quicksort alone.
  void msSortBuffer();
  // The quicksort of order entries lo..hi (S2).
  void msSortRange(int32_t lo, int32_t hi);
  void msFreeSpare();
  void msCreateRun(TvxAbstractCursor*& cursor);
  // Adds a record to the batch for `cursor`, which is written when full
  // (S8); answers the write's code.
  int32_t msBatchRecord(TvxAbstractCursor* cursor, const uint8_t* record) {
    if (batchAt_ == batchEnd_) return msBatchRecordSlow(cursor, record);
    std::memcpy(batchAt_, record, static_cast<size_t>(recordLength_));
    batchAt_ += recordLength_;
    return 0;
  }
  // The first record of a batch (the batch made when none is), or one that
  // fills it: the batch is written once full.
  int32_t msBatchRecordSlow(TvxAbstractCursor* cursor, const uint8_t* record);
  // Writes the records batched so far (RecordInsertBatch); answers its code.
  int32_t msFlushBatch(TvxAbstractCursor* cursor);
  // A full buffer (records_ at putLimit_) before the next record: kept as a
  // memory run while the limit allows, else written with the memory runs
  // as a table run.
  int32_t msBufferFull();
  // The records a buffer takes now (S180): a chunk, less what the memory
  // runs leave of the limit, at least one.
  void msSetPutLimit() {
    putLimit_ = static_cast<int32_t>(std::clamp<int64_t>(int64_t{maxRecords_} - memoryRecords_, 1, chunkRecords_));
  }
  // Sorts the buffer and copies it into a new memory run; empties the buffer (S180).
  void msKeepRun();
  // `bytes` of run memory (16-byte aligned).
  uint8_t* msRunMemory(size_t bytes);
  void msClearMemoryRuns();
  int32_t msWriteRun();
  // Writes the buffer, merged with the memory runs, into `cursor` (S8, S182).
  int32_t msWriteMemoryRuns(TvxAbstractCursor* cursor);
  // The tournament over the memory runs from their beginnings (S181).
  void msStartTournament();
  // The winner of the subtree under `node`; its inner nodes keep their losers.
  struct THead;
  THead msPlay(int32_t node);
  // Memory run i's current record, as a tournament entry (S181).
  struct THead {
    uint64_t Word;  // the record's order word; the largest once the run is exhausted
    int32_t Tag;    // the run's number; plus the run count once exhausted
  };
  THead msHead(int32_t i) const {
    const TMemoryRun& run = memoryRuns_[static_cast<size_t>(i)];
    if (run.Position < run.Count) {
      const auto at = static_cast<size_t>(run.Position);
      // Record words are read again from the record (S7): the run keeps none.
      return {run.Words ? run.Words[at] : words_.RecordWord(run.Records + at * static_cast<size_t>(recordLength_)), i};
    }
    return {UINT64_MAX, i + static_cast<int32_t>(memoryRuns_.size())};
  }
  // Whether entry x goes before entry y (S181): the word, the key unless the
  // words are complete, the run number; an exhausted run after every record.
  bool msBefore(const THead& x, const THead& y) const {
    if (x.Word != y.Word) return x.Word < y.Word;
    const auto k = static_cast<int32_t>(memoryRuns_.size());
    if (!words_.Complete() && x.Tag < k && y.Tag < k) {
      const TMemoryRun& rx = memoryRuns_[static_cast<size_t>(x.Tag)];
      const TMemoryRun& ry = memoryRuns_[static_cast<size_t>(y.Tag)];
      const int c = keyEngine_->CompareKeysFull(rx.Keys + static_cast<size_t>(rx.Position) * keyLength_,
                                                ry.Keys + static_cast<size_t>(ry.Position) * keyLength_);
      if (c != 0) return c < 0;
    }
    return x.Tag < y.Tag;
  }
  // Moves the winner's run on and plays its path again (S181).
  void msAdvanceWinner() {
    const int32_t run = winner_.Tag;
    TMemoryRun& r = memoryRuns_[static_cast<size_t>(run)];
    ++r.Position;
    // The runs are read side by side, too many streams for the processor
    // to follow: fetch each run's records a few ahead of its position.
    if (r.Position + vxMergeSortReadAhead < r.Count)
      __builtin_prefetch(r.Records + static_cast<size_t>(r.Position + vxMergeSortReadAhead) * recordLength_);
    THead h = msHead(run);
    const auto k = static_cast<int32_t>(memoryRuns_.size());
    if (words_.Complete()) {
      // The words and run numbers decide alone (S7): no branch on the outcome.
      for (int32_t node = (run + k) >> 1; node >= 1; node >>= 1) {
        THead& loser = tree_[static_cast<size_t>(node)];
        const THead l = loser;
        const bool before = l.Word < h.Word || (l.Word == h.Word && l.Tag < h.Tag);
        loser = before ? h : l;
        h = before ? l : h;
      }
    } else {
      for (int32_t node = (run + k) >> 1; node >= 1; node >>= 1) {
        THead& loser = tree_[static_cast<size_t>(node)];
        if (msBefore(loser, h)) std::swap(loser, h);
      }
    }
    winner_ = h;
  }
  // Copies a record (`length` bytes, at least 16: in 16-byte pieces, the
  // last one overlapping; else as memcpy does).
  static void msCopyRecord(uint8_t* to, const uint8_t* from, size_t length) {
    if (length < 16) {
      std::memcpy(to, from, length);
      return;
    }
    size_t i = 0;
    for (; i + 16 <= length; i += 16) std::memcpy(to + i, from + i, 16);
    if (i < length) std::memcpy(to + length - 16, from + length - 16, 16);
  }
  int32_t msFinish();
  void msOpenRuns();
  void msDropRun(int slot);
  // The next record in order: its record, key and order word (owned by the
  // engine, valid until the next call); false at the end. Raises the run
  // tables' errors.
  bool msNext(const uint8_t*& record, const uint8_t*& key, uint64_t& word);
  // The merge slot holding the smallest current record (S5).
  int msSmallestRun() const {
    int best = 0;
    if (words_.Complete()) {
      // The words decide alone (S7): the smallest word, without a branch
      // per run on which one it is.
      uint64_t smallest = merge_[0].Word;
      for (int k = 1; k < mergeCount_; ++k) {  // S5: strictly smaller wins
        const uint64_t w = merge_[static_cast<size_t>(k)].Word;
        best = w < smallest ? k : best;
        smallest = w < smallest ? w : smallest;
      }
      return best;
    }
    for (int k = 1; k < mergeCount_; ++k) {  // S5: strictly smaller wins
      const TMergeRun& a = merge_[static_cast<size_t>(k)];
      const TMergeRun& b = merge_[static_cast<size_t>(best)];
      if (msCompare(a.Word, a.Key.data(), b.Word, b.Key.data()) < 0) best = k;
    }
    return best;
  }
  // Moves the run in `slot` to its next record; an exhausted run is
  // dropped (S5). Raises the run table's errors (S9).
  void msAdvanceRun(int slot);
  bool msDeliver(void* record, void* context, TvxSortIterateProc callback, bool groupOnly);
  // Runs a reading step; an exception marks the engine failed (S6).
  template <class F>
  auto msReading(F step) -> decltype(step());

  uint8_t* buffer_ = nullptr;        // capacity_ buffered records
  uint8_t* keys_ = nullptr;          // one key per buffered record
  TOrderEntry* order_ = nullptr;     // one entry per buffered record
  TOrderEntry* spare_ = nullptr;     // the radix sort's second array of entries, spareCapacity_ of them
  uint8_t* working_ = nullptr;       // once the buffer outgrew its first size: the block of all its arrays
  int32_t spareCapacity_ = 0;
  int32_t keyLength_ = 0;
  int32_t offset_ = 0;               // where the next record goes
  int32_t maxRecords_ = 0;           // the limit in records of memory runs and buffer together
  int32_t chunkRecords_ = 0;         // the buffer's limit in records
  int32_t putLimit_ = 0;             // the records the buffer takes now (msSetPutLimit)
  int32_t capacity_ = 0;             // records the buffer holds now
  int32_t records_ = 0;              // records in the buffer
  int32_t readPosition_ = 0;
  int32_t state_ = 0;
  int64_t totalRecords_ = 0;
  int32_t runsWritten_ = 0;
  std::deque<TvxAbstractCursor*> runs_;  // owned, oldest first
  TvxKeyOrderWords words_;  // S7; FromRecords: words read from the records, no key built (S1 keys unused)

  struct TMergeRun {
    TvxAbstractCursor* Cursor = nullptr;  // also in runs_
    const uint8_t* Record = nullptr;      // the current record, in Batch (S9)
    std::vector<uint8_t> Key;
    uint64_t Word = 0;
    std::unique_ptr<TvxMemoryStream> Batch;
    const uint8_t* Next = nullptr;  // the next entry in Batch (its entries were checked when it came, S9)
    int32_t Left = 0;   // entries of Batch after Record
    int32_t Ended = 0;  // the code that ended Batch
  };
  // The run's next record into run.Record (S9); false at the run's end.
  bool msReadRun(TMergeRun& run) {
    if (run.Left == 0 && !msFetchBatch(run)) return false;
    run.Record = run.Next + 4;
    run.Next += 4 + vxll::GetU32(run.Next);
    --run.Left;
    return true;
  }
  // Reads the run's next batch and checks its entries (S9); false at the
  // run's end.
  bool msFetchBatch(TMergeRun& run);
  std::vector<TMergeRun> merge_;  // the open runs, at most vxMergeSortFanIn
  int mergeCount_ = 0;

  // A sorted chunk in run memory (S180).
  struct TMemoryRun {
    const uint64_t* Words = nullptr;   // nil with record words
    const uint8_t* Keys = nullptr;     // nil with record words
    const uint8_t* Records = nullptr;  // at the record length, side by side
    int32_t Count = 0;
    int32_t Position = 0;  // the current record
  };
  std::vector<TMemoryRun> memoryRuns_;  // in the order their chunks were put
  int64_t memoryRecords_ = 0;           // records in memory runs
  std::vector<THead> tree_;             // S181: the loser of each inner node 1..runs-1
  THead winner_{};                      // S181: the tournament's winner
  bool playing_ = false;                // a tournament over the memory runs is read
  struct TRunMemory {
    uint8_t* Block;
    size_t Size;
  };
  std::vector<TRunMemory> runMemory_;  // owned blocks, filled in order
  size_t runMemoryBlock_ = 0;          // the block being filled
  size_t runMemoryUsed_ = 0;           // bytes of it in use

  // The record handed out last (for groups) and the one pending for IterateGroup.
  std::vector<uint8_t> lastRecord_, lastKey_;
  const uint8_t* current_ = nullptr;     // the record handed out last
  const uint8_t* currentKey_ = nullptr;  // and its key
  uint64_t currentWord_ = 0;
  bool pending_ = false;  // the current record was read but not yet delivered
  int32_t failed_ = 0;    // S6: the code reading raised with
  std::vector<uint8_t> batch_;  // records on their way to a run table (S8)
  uint8_t* batchAt_ = nullptr;   // where the next one goes in batch_
  uint8_t* batchEnd_ = nullptr;  // the end of batch_
};

// Unit start-up: makes the merge sort the default sort engine class when
// none is set; shut-down clears the default when it is still this class.
void vxseSortEngineMergeInit();
void vxseSortEngineMergeFini();
