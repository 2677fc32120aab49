// The merge sort: the external sort engine that rewrites a table in the
// order of an index (TvxBaseSortEngine).
//
// Records are collected in a 1 MB buffer (at the buffered record length, a
// multiple of 16). A full buffer is sorted in place through an array of
// 32-bit order entries (iterative quicksort, explicit stack of 32 ranges,
// median of three from 16 entries up) and written as a sorted run into a
// private temporary table (vxsrTemporaryCursor.h). When reading starts the
// runs are merged at most five at a time: while more than five exist, the
// five oldest are merged into a new run appended to the list; the last (at
// most five) are merged while the records are read. Without runs the buffer
// is sorted and read from memory and no table is made.
//
// Invariants:
// S1. Records never move in the buffer; only order entries do. The sort key
//     of each buffered record is built once, into a key array parallel to the
//     buffer, and comparisons compare those keys (the key engine's record
//     comparison: key built ignoring the filter, all fields compared).
// S2. The quicksort pushes the larger sub-range and continues with the
//     smaller, so its stack never holds more than log2(records) ranges
//     (16 at most for 1 MB / 16 bytes); a full stack raises 8962 instead of
//     writing past it.
// S3. Every 100th round of a partition's exchange loop and the first and
//     then every 1000th record of an intermediate merge call vxCheckTimeout
//     (15461 when the deadline is reached).
// S4. A run enters the run list only after all its records were inserted; a
//     failed run write frees its cursor and answers the code. Every run
//     cursor is freed exactly once: when its run is exhausted, or when the
//     engine is destroyed.
// S5. Merging takes the strictly smallest key; ties go to the lower merge
//     slot. An exhausted run leaves its slot to the last open run.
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
#include <deque>
#include <vector>

#include "vxsdServerEngine.h"
#include "vxsrSortEngineBase.h"

VX_DECLARE_EXCEPTION(EvxMergeSortEngineException, EvxServerException);

constexpr int32_t vxMergeSortBufferSize = 0x100000;  // the record buffer, 1 MB
constexpr int vxMergeSortStackSize = 32;             // ranges of the quicksort stack
constexpr int vxMergeSortFanIn = 5;                  // runs merged at once
constexpr int vxMergeSortMedianMinimum = 16;         // ranges from this size take the median of three
constexpr int vxMergeSortPartitionCheckRounds = 100; // partition rounds between time-out checks
constexpr int vxMergeSortMergeCheckRecords = 1000;   // merged records between time-out checks
constexpr uint8_t vxGroupStartFlag = 0xFF;           // the group-start byte of Iterate

class TvxMergeSortEngine : public TvxBaseSortEngine {
  VX_CLASS_INFO(TvxMergeSortEngine, TvxBaseSortEngine)
 public:
  TvxMergeSortEngine(TvxAbstractDatabase* database, TvxIndexDescriptor* sortIndex, TvxDataDictionary* dictionary);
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
  int32_t GetRunCount() const { return static_cast<int32_t>(runs_.size()); }
  int64_t GetTotalRecords() const { return totalRecords_; }
  int32_t GetState() const { return state_; }
  // Runs written so far (intermediate merges included).
  int32_t GetRunsWritten() const { return runsWritten_; }

 private:
  uint8_t* msRecord(int32_t index) const { return buffer_ + static_cast<size_t>(index) * bufferedRecordLength_; }
  uint8_t* msKey(int32_t index) const { return keys_ + static_cast<size_t>(index) * keyLength_; }
  void msBuildKey(const void* record, void* key);
  void msSortBuffer();
  void msCreateRun(TvxAbstractCursor*& cursor);
  int32_t msWriteRun();
  int32_t msFinish();
  void msOpenRuns();
  void msDropRun(int slot);
  // The next record in order: its record and key (owned by the engine);
  // false at the end. Raises the run tables' errors.
  bool msNext(const uint8_t*& record, const uint8_t*& key);
  bool msDeliver(void* record, void* context, TvxSortIterateProc callback, bool groupOnly);
  // Runs a reading step; an exception marks the engine failed (S6).
  template <class F>
  auto msReading(F step) -> decltype(step());

  uint8_t* buffer_ = nullptr;        // vxMergeSortBufferSize bytes
  uint8_t* keys_ = nullptr;          // one key per buffered record
  int32_t keyLength_ = 0;
  int32_t offset_ = 0;               // where the next record goes
  int32_t maxRecords_ = 0;
  std::vector<uint32_t> order_;      // maxRecords_ entries
  int32_t records_ = 0;              // records in the buffer
  int32_t readPosition_ = 0;
  int32_t state_ = 0;
  int64_t totalRecords_ = 0;
  int32_t runsWritten_ = 0;
  std::deque<TvxAbstractCursor*> runs_;  // owned, oldest first

  struct TMergeRun {
    TvxAbstractCursor* Cursor = nullptr;  // also in runs_
    std::vector<uint8_t> Record;
    std::vector<uint8_t> Key;
  };
  std::vector<TMergeRun> merge_;  // the open runs, at most vxMergeSortFanIn
  int mergeCount_ = 0;

  // The record handed out last (for groups) and the one pending for IterateGroup.
  std::vector<uint8_t> lastRecord_, lastKey_;
  bool pending_ = false;  // lastRecord_ was read but not yet delivered
  int32_t failed_ = 0;    // S6: the code reading raised with
};

// Unit start-up: makes the merge sort the default sort engine class when
// none is set; shut-down clears the default when it is still this class.
void vxseSortEngineMergeInit();
void vxseSortEngineMergeFini();
