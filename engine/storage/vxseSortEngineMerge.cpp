// The merge sort: the external sort engine that rewrites a table in an index's order.
#include "vxseSortEngineMerge.h"

#include <array>
#include <cstring>
#include <utility>

#include "vxllBytes.h"
#include "vxllGrowth.h"
#include "vxllMemory.h"
#include "vxsdKeyEngineComp.h"
#include "vxsrTemporaryCursor.h"
#include "vxsrTimeoutHandling.h"

namespace {

TvxBaseSortEngine* CreateMergeSortEngine(TvxAbstractDatabase* database, TvxIndexDescriptor* sortIndex,
                                         TvxDataDictionary* dictionary) {
  return new TvxMergeSortEngine(database, sortIndex, dictionary);
}

const TvxSortEngineClass mergeSortEngineClass{&TvxMergeSortEngine::ClassInfo(), &CreateMergeSortEngine};

constexpr int32_t kStructureDamaged = 8962;

void FreeCursor(TvxAbstractCursor*& cursor) {
  TvxAbstractServerObject::Free(cursor);
  cursor = nullptr;
}

}  // namespace

TvxMergeSortEngine::TvxMergeSortEngine(TvxAbstractDatabase* database, TvxIndexDescriptor* sortIndex,
                                       TvxDataDictionary* dictionary, int64_t bufferLimit, int32_t chunkBytes)
    : TvxBaseSortEngine(database, sortIndex, dictionary), words_(keyEngine_.get()) {
  keyLength_ = keyEngine_->GetKeyLength();
  // Order entries index the buffer with 32 bits.
  const int64_t limit = std::clamp<int64_t>(bufferLimit / bufferedRecordLength_, 1, INT32_MAX / 2);
  maxRecords_ = static_cast<int32_t>(limit);
  chunkRecords_ = static_cast<int32_t>(std::clamp<int64_t>(chunkBytes / bufferedRecordLength_, 1, limit));
  msSetPutLimit();
  lastRecord_.resize(static_cast<size_t>(recordLength_));
  lastKey_.resize(static_cast<size_t>(keyLength_));
}

TvxMergeSortEngine::~TvxMergeSortEngine() {
  // S4: every remaining run cursor, once.
  for (TvxAbstractCursor*& cursor : runs_) FreeCursor(cursor);
  runs_.clear();
  merge_.clear();
  for (const TRunMemory& m : runMemory_) vxFreeMem(m.Block);
  if (working_) {
    vxFreeMem(working_);  // the buffer's arrays, all in it
  } else {
    vxFreeMem(spare_);
    vxFreeMem(order_);
    vxFreeMem(keys_);
    vxFreeMem(buffer_);
  }
}

void TvxMergeSortEngine::msBuildKey(const void* record, void* key) {
  int32_t r = keyEngine_->BuildKey(record, key, 0, true);
  if (r != 0) throw EvxBaseKeyEngineException::CreateCode(r);
}

int32_t TvxMergeSortEngine::Put(const void* record) {
  if (state_ == 2) return vxec::CapabilityNotSupported;
  state_ = 1;
  if (records_ >= putLimit_) {
    int32_t r = msBufferFull();
    if (r != 0) return r;
  }
  if (records_ >= capacity_) msGrowBuffer();
  msCopyRecord(buffer_ + offset_, static_cast<const uint8_t*>(record), static_cast<size_t>(recordLength_));
  order_[records_] = {msKeyAndWord(record, msKey(records_)), static_cast<uint32_t>(records_)};  // S1
  offset_ += bufferedRecordLength_;
  ++records_;
  ++totalRecords_;
  return 0;
}

void TvxMergeSortEngine::msGrowBuffer() {
  if (capacity_ > 0 && !working_) {
    // Past its first size the buffer takes a whole chunk at once, its arrays
    // (records, keys, order entries and the radix sort's second array) side
    // by side in one block of at least 2 MB: a block that size is mapped in
    // huge pages, so that filling the buffer costs a fault or two and not
    // one per 4 KB; no array grows or moves again.
    const auto n = static_cast<size_t>(chunkRecords_);
    auto align = [](size_t bytes) { return (bytes + 63) & ~size_t{63}; };
    const size_t bufferBytes = align(n * static_cast<size_t>(bufferedRecordLength_));
    const size_t keyBytes = words_.FromRecords() ? 0 : align(n * static_cast<size_t>(keyLength_));
    const size_t orderBytes = align(n * sizeof(TOrderEntry));
    const size_t spareBytes = words_.Empty() ? 0 : orderBytes;
    const size_t total = bufferBytes + keyBytes + orderBytes + spareBytes;
    auto* block = static_cast<uint8_t*>(vxGetMem(std::max(total, static_cast<size_t>(vxMergeSortWorkingBytes))));
    auto* buffer = block;
    auto* keys = keyBytes ? block + bufferBytes : nullptr;
    auto* order = reinterpret_cast<TOrderEntry*>(block + bufferBytes + keyBytes);
    auto* spare = spareBytes ? reinterpret_cast<TOrderEntry*>(block + bufferBytes + keyBytes + orderBytes) : nullptr;
    const auto held = static_cast<size_t>(records_);
    std::memcpy(buffer, buffer_, held * static_cast<size_t>(bufferedRecordLength_));
    if (keys) std::memcpy(keys, keys_, held * static_cast<size_t>(keyLength_));
    std::memcpy(order, order_, held * sizeof(TOrderEntry));
    vxFreeMem(spare_);
    vxFreeMem(order_);
    vxFreeMem(keys_);
    vxFreeMem(buffer_);
    working_ = block;
    buffer_ = buffer;
    keys_ = keys;
    order_ = order;
    spare_ = spare;
    spareCapacity_ = spare ? chunkRecords_ : 0;
    capacity_ = chunkRecords_;
    return;
  }
  int32_t capacity = capacity_ == 0 ? vxMergeSortInitialBuffer / bufferedRecordLength_
                                    : static_cast<int32_t>(std::min<int64_t>(int64_t{capacity_} * 2, INT32_MAX));
  capacity = std::clamp(capacity, 1, chunkRecords_);
  const auto n = static_cast<size_t>(capacity);
  // Each array keeps its contents when it grows; a failure leaves the
  // capacity as it was (the arrays grown so far are merely larger).
  buffer_ = static_cast<uint8_t*>(vxReallocMem(buffer_, n * static_cast<size_t>(bufferedRecordLength_)));
  if (!words_.FromRecords()) keys_ = static_cast<uint8_t*>(vxReallocMem(keys_, n * static_cast<size_t>(keyLength_)));
  order_ = static_cast<TOrderEntry*>(vxReallocMem(order_, n * sizeof(TOrderEntry)));
  capacity_ = capacity;
}

void TvxMergeSortEngine::msSortBuffer() {
  const int32_t n = records_;
  if (n < 2) return;
  if (words_.Empty()) {
    msSortRange(0, n - 1);
    return;
  }
  if (spareCapacity_ < n) {
    msFreeSpare();
    spare_ = static_cast<TOrderEntry*>(vxGetMem(static_cast<size_t>(capacity_) * sizeof(TOrderEntry)));
    spareCapacity_ = capacity_;
  }
  vxSortByOrderWord(order_, static_cast<size_t>(n), spare_, [] { vxCheckTimeout(); });  // S3
  // The last buffer sorted (read from memory, or the last run): the second
  // array is not needed again.
  if (state_ == 2) msFreeSpare();
  if (words_.Complete()) return;
  // Entries of equal words: ordered by their keys.
  for (int32_t lo = 0; lo < n;) {
    int32_t hi = lo;
    while (hi + 1 < n && order_[hi + 1].Word == order_[lo].Word) ++hi;
    if (hi > lo) msSortRange(lo, hi);
    lo = hi + 1;
  }
}

void TvxMergeSortEngine::msFreeSpare() {
  if (working_) return;  // part of the buffer's block
  vxFreeMem(spare_);
  spare_ = nullptr;
  spareCapacity_ = 0;
}

void TvxMergeSortEngine::msSortRange(int32_t lo, int32_t hi) {
  TOrderEntry* order = order_;
  auto less = [this](const TOrderEntry& a, const TOrderEntry& b) { return msLess(a, b); };
  struct TRange {
    int32_t Lo, Hi;
  };
  TRange stack[vxMergeSortStackSize];
  int sp = 0;
  for (;;) {
    while (hi - lo + 1 > vxMergeSortInsertionMaximum) {
      int32_t i, j;
      TOrderEntry pivot;
      if (hi - lo + 1 >= vxMergeSortMedianMinimum) {
        int32_t mid = lo + (hi - lo + 1) / 2;
        if (less(order[mid], order[lo])) std::swap(order[mid], order[lo]);
        if (less(order[hi], order[lo])) std::swap(order[hi], order[lo]);
        if (less(order[hi], order[mid])) std::swap(order[hi], order[mid]);
        std::swap(order[mid], order[hi - 1]);
        pivot = order[hi - 1];
        i = lo + 1;
        j = hi - 2;
      } else {
        pivot = order[lo + (hi - lo) / 2];
        i = lo;
        j = hi;
      }
      // The pivot is a copy of its entry, fixed while entries move.
      int rounds = 0;
      do {
        if (++rounds % vxMergeSortPartitionCheckRounds == 0) vxCheckTimeout();  // S3
        while (less(order[i], pivot)) ++i;
        while (less(pivot, order[j])) --j;
        if (i <= j) {
          if (i < j) std::swap(order[i], order[j]);
          ++i;
          --j;
        }
      } while (i <= j);
      // S2: push the larger sub-range, go on with the smaller.
      if (j - lo < hi - i) {
        if (hi - i >= 1) {
          if (sp == vxMergeSortStackSize) throw EvxMergeSortEngineException::CreateCode(kStructureDamaged);
          stack[sp++] = {i, hi};
        }
        hi = j;
      } else {
        if (j - lo >= 1) {
          if (sp == vxMergeSortStackSize) throw EvxMergeSortEngineException::CreateCode(kStructureDamaged);
          stack[sp++] = {lo, j};
        }
        lo = i;
      }
    }
    // A short range: by insertion.
    for (int32_t k = lo + 1; k <= hi; ++k) {
      const TOrderEntry entry = order[k];
      int32_t m = k;
      for (; m > lo && less(entry, order[m - 1]); --m) order[m] = order[m - 1];
      order[m] = entry;
    }
    if (sp == 0) break;
    --sp;
    lo = stack[sp].Lo;
    hi = stack[sp].Hi;
  }
}

void TvxMergeSortEngine::msCreateRun(TvxAbstractCursor*& cursor) {
  cursor = vxCreateTemporaryCursor(database_, vxRemainingTime(), plainDictionary_.get());
}

int32_t TvxMergeSortEngine::msBatchRecordSlow(TvxAbstractCursor* cursor, const uint8_t* record) {
  const auto length = static_cast<size_t>(recordLength_);
  if (batch_.empty()) {
    batch_.resize(static_cast<size_t>(std::max(1, vxMergeSortBatchBytes / recordLength_)) * length);
    batchAt_ = batch_.data();
    batchEnd_ = batch_.data() + batch_.size();
  }
  if (batchAt_ == batchEnd_) {
    if (int32_t r = msFlushBatch(cursor)) return r;
  }
  std::memcpy(batchAt_, record, length);
  batchAt_ += length;
  return 0;
}

int32_t TvxMergeSortEngine::msFlushBatch(TvxAbstractCursor* cursor) {
  if (batch_.empty()) return 0;
  const auto count = static_cast<int32_t>((batchAt_ - batch_.data()) / recordLength_);
  batchAt_ = batch_.data();  // a failed batch is dropped with its run
  return count > 0 ? cursor->RecordInsertBatch(count, batch_.data()) : 0;
}

int32_t TvxMergeSortEngine::msBufferFull() {
  if (memoryRecords_ + records_ < maxRecords_) {
    msKeepRun();
    return 0;
  }
  return msWriteRun();
}

uint8_t* TvxMergeSortEngine::msRunMemory(size_t bytes) {
  bytes = (bytes + 15) & ~size_t{15};
  // The next block with room (blocks kept from before the last table run
  // first), else a new one.
  while (runMemoryBlock_ < runMemory_.size() && runMemoryUsed_ + bytes > runMemory_[runMemoryBlock_].Size) {
    ++runMemoryBlock_;
    runMemoryUsed_ = 0;
  }
  if (runMemoryBlock_ == runMemory_.size()) {
    const size_t size = std::max(static_cast<size_t>(vxMergeSortRunMemoryBytes), bytes);
    vxReserveOneMore(runMemory_);  // so that the block is listed once it is taken
    runMemory_.push_back({static_cast<uint8_t*>(vxGetMem(size)), size});
    runMemoryUsed_ = 0;
  }
  uint8_t* at = runMemory_[runMemoryBlock_].Block + runMemoryUsed_;
  runMemoryUsed_ += bytes;
  return at;
}

void TvxMergeSortEngine::msKeepRun() {
  msSortBuffer();
  const auto n = static_cast<size_t>(records_);
  const auto length = static_cast<size_t>(recordLength_);
  const size_t keyBytes = keys_ ? static_cast<size_t>(keyLength_) : 0;
  // With record words (keys_ nil) the merge reads each word from its record.
  const size_t wordBytes = keyBytes ? (n * sizeof(uint64_t) + 15) & ~size_t{15} : 0;
  const size_t keysBytes = (n * keyBytes + 15) & ~size_t{15};
  uint8_t* at = msRunMemory(wordBytes + keysBytes + n * length);
  auto* words = wordBytes ? reinterpret_cast<uint64_t*>(at) : nullptr;
  uint8_t* keys = keyBytes ? at + wordBytes : nullptr;
  uint8_t* records = at + wordBytes + keysBytes;
  // S180: in sorted order; the run is listed once complete.
  for (size_t i = 0; i < n; ++i) {
    const TOrderEntry& entry = order_[i];
    if (i + vxMergeSortReadAhead < n) __builtin_prefetch(msRecord(static_cast<int32_t>(order_[i + vxMergeSortReadAhead].Index)));
    if (keys) {
      words[i] = entry.Word;
      std::memcpy(keys + i * keyBytes, msKey(static_cast<int32_t>(entry.Index)), keyBytes);
    }
    msCopyRecord(records + i * length, msRecord(static_cast<int32_t>(entry.Index)), length);
  }
  memoryRuns_.push_back({words, keys, records, static_cast<int32_t>(n), 0});
  memoryRecords_ += static_cast<int64_t>(n);
  records_ = 0;
  offset_ = 0;
  msSetPutLimit();
}

void TvxMergeSortEngine::msClearMemoryRuns() {
  memoryRuns_.clear();
  memoryRecords_ = 0;
  tree_.clear();
  playing_ = false;
  // The blocks stay for the next records: their pages are touched already.
  runMemoryBlock_ = 0;
  runMemoryUsed_ = 0;
  msSetPutLimit();
}

TvxMergeSortEngine::THead TvxMergeSortEngine::msPlay(int32_t node) {
  const auto k = static_cast<int32_t>(memoryRuns_.size());
  if (node >= k) return msHead(node - k);
  const THead a = msPlay(2 * node), b = msPlay(2 * node + 1);
  // S181: the loser stays, the winner goes up.
  const bool bFirst = msBefore(b, a);
  tree_[static_cast<size_t>(node)] = bFirst ? a : b;
  return bFirst ? b : a;
}

void TvxMergeSortEngine::msStartTournament() {
  const auto k = static_cast<int32_t>(memoryRuns_.size());
  for (TMemoryRun& run : memoryRuns_) run.Position = 0;
  // Inner nodes 1..k-1; run i is leaf k + i (one run is its own winner).
  tree_.assign(static_cast<size_t>(std::max(k, 1)), THead{UINT64_MAX, 2 * k});
  playing_ = k > 0;
  if (playing_) winner_ = msPlay(1);
}

int32_t TvxMergeSortEngine::msWriteMemoryRuns(TvxAbstractCursor* cursor) {
  if (records_ > 0) msKeepRun();
  msStartTournament();
  // S182: a failure leaves every memory run whole for a later write.
  auto restart = [this] {
    for (TMemoryRun& run : memoryRuns_) run.Position = 0;
    playing_ = false;
  };
  try {
    const auto length = static_cast<size_t>(recordLength_);
    const auto k = static_cast<int32_t>(memoryRuns_.size());
    for (int64_t merged = 0; playing_ && winner_.Tag < k; ++merged) {  // S181: else every run is exhausted
      const TMemoryRun& run = memoryRuns_[static_cast<size_t>(winner_.Tag)];
      if (merged % vxMergeSortMergeCheckRecords == 0) vxCheckTimeout();  // S3
      if (int32_t r = msBatchRecord(cursor, run.Records + static_cast<size_t>(run.Position) * length)) {
        restart();
        return r;
      }
      msAdvanceWinner();
    }
    if (int32_t r = msFlushBatch(cursor)) {
      restart();
      return r;
    }
  } catch (...) {
    restart();
    batchAt_ = batch_.data();  // the partial batch goes with its run
    throw;
  }
  msClearMemoryRuns();
  return 0;
}

int32_t TvxMergeSortEngine::msWriteRun() {
  TvxAbstractCursor* cursor = nullptr;
  if (!memoryRuns_.empty()) {
    msCreateRun(cursor);
    int32_t r;
    try {
      r = msWriteMemoryRuns(cursor);
    } catch (...) {
      FreeCursor(cursor);  // S4, S182
      throw;
    }
    if (r != 0) {
      FreeCursor(cursor);  // S4, S182
      return r;
    }
    runs_.push_back(cursor);
    ++runsWritten_;
    return 0;
  }
  msSortBuffer();
  msCreateRun(cursor);
  // In batches (S8): the records of each, in order, side by side.
  for (int32_t i = 0; i < records_; ++i) {
    if (int32_t r = msBatchRecord(cursor, msRecord(static_cast<int32_t>(order_[i].Index)))) {
      FreeCursor(cursor);  // S4
      return r;
    }
  }
  if (int32_t r = msFlushBatch(cursor)) {
    FreeCursor(cursor);  // S4
    return r;
  }
  runs_.push_back(cursor);
  ++runsWritten_;
  records_ = 0;
  offset_ = 0;
  return 0;
}

void TvxMergeSortEngine::msDropRun(int slot) {
  TvxAbstractCursor* cursor = merge_[static_cast<size_t>(slot)].Cursor;
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    if (*it == cursor) {
      runs_.erase(it);
      break;
    }
  }
  FreeCursor(cursor);
  // S5: the last open run takes the slot.
  --mergeCount_;
  if (slot != mergeCount_) std::swap(merge_[static_cast<size_t>(slot)], merge_[static_cast<size_t>(mergeCount_)]);
  merge_[static_cast<size_t>(mergeCount_)].Cursor = nullptr;
}

void TvxMergeSortEngine::msOpenRuns() {
  merge_.resize(vxMergeSortFanIn);
  mergeCount_ = 0;
  int take = static_cast<int>(std::min<size_t>(runs_.size(), vxMergeSortFanIn));
  for (int k = 0; k < take; ++k) {
    TMergeRun& run = merge_[static_cast<size_t>(mergeCount_)];
    run.Cursor = runs_[static_cast<size_t>(k)];
    run.Record = run.Next = nullptr;
    run.Key.assign(static_cast<size_t>(keyLength_), 0);
    run.Left = run.Ended = 0;
    ++mergeCount_;
  }
  // Position each at its beginning and read its first record (from the
  // last slot down, so that dropping an empty run keeps the others' slots).
  for (int k = mergeCount_ - 1; k >= 0; --k) {
    TMergeRun& run = merge_[static_cast<size_t>(k)];
    if (int32_t r = run.Cursor->SetToBegin()) throw EvxMergeSortEngineException::CreateCode(r);
    if (!msReadRun(run)) {
      msDropRun(k);
      continue;
    }
    run.Word = msKeyAndWord(run.Record, run.Key.data());
  }
}

bool TvxMergeSortEngine::msFetchBatch(TMergeRun& run) {
  while (run.Left == 0) {
    // S9: the code that ended the batch, once its records are used up.
    if (run.Ended == vxec::EndOfData) return false;
    if (run.Ended != 0) throw EvxMergeSortEngineException::CreateCode(run.Ended);
    if (!run.Batch) run.Batch = std::make_unique<TvxMemoryStream>();
    // A batch may pass its byte limit by one entry less a byte: the limit
    // leaves room for it, and always for one record (S9).
    const int32_t limit = std::max(vxMergeSortReadBatchBytes - recordLength_ - 3, recordLength_ + 12);
    if (int32_t r = run.Cursor->RecordGetBatch(0, 0, run.Batch.get(), limit, true))
      throw EvxMergeSortEngineException::CreateCode(r);
    const auto* m = static_cast<const uint8_t*>(run.Batch->GetMemory());
    const int32_t size = run.Batch->GetSize();
    if (size < 8 || !m) throw EvxMergeSortEngineException::CreateCode(kStructureDamaged);
    const uint32_t ended = vxll::GetU32(m), count = vxll::GetU32(m + 4);
    // A batch that ends without a record and without a code would never end the run.
    if (count == 0 && ended == 0) throw EvxMergeSortEngineException::CreateCode(kStructureDamaged);
    // Every entry holds at least a record and lies within the batch.
    int64_t at = 8;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t entry = size - at >= 4 ? vxll::GetU32(m + at) : 0;
      if (entry < static_cast<uint32_t>(recordLength_) || entry > static_cast<uint64_t>(size - at - 4))
        throw EvxMergeSortEngineException::CreateCode(kStructureDamaged);
      at += 4 + int64_t{entry};
    }
    run.Ended = static_cast<int32_t>(ended);
    run.Left = static_cast<int32_t>(count);
    run.Next = m + 8;
  }
  return true;
}

void TvxMergeSortEngine::msAdvanceRun(int slot) {
  TMergeRun& run = merge_[static_cast<size_t>(slot)];
  if (!msReadRun(run))
    msDropRun(slot);
  else
    run.Word = msKeyAndWord(run.Record, run.Key.data());
}

bool TvxMergeSortEngine::msNext(const uint8_t*& record, const uint8_t*& key, uint64_t& word) {
  if (pending_) {
    pending_ = false;
  } else if (mergeCount_ > 0) {
    const int best = msSmallestRun();
    TMergeRun& run = merge_[static_cast<size_t>(best)];
    std::memcpy(lastRecord_.data(), run.Record, static_cast<size_t>(recordLength_));
    if (!words_.FromRecords()) std::memcpy(lastKey_.data(), run.Key.data(), static_cast<size_t>(keyLength_));
    current_ = lastRecord_.data();
    currentKey_ = lastKey_.data();
    currentWord_ = run.Word;
    msAdvanceRun(best);
  } else if (playing_) {
    // From the memory runs (S181).
    if (winner_.Tag >= static_cast<int32_t>(memoryRuns_.size())) return false;
    const TMemoryRun& run = memoryRuns_[static_cast<size_t>(winner_.Tag)];
    const auto at = static_cast<size_t>(run.Position);
    current_ = run.Records + at * static_cast<size_t>(recordLength_);
    currentKey_ = run.Keys ? run.Keys + at * static_cast<size_t>(keyLength_) : nullptr;
    currentWord_ = winner_.Word;
    msAdvanceWinner();
  } else {
    // From memory: the buffer stays as it is while it is read.
    if (readPosition_ >= records_) return false;
    // The records come in key order, scattered over the buffer: fetch the
    // ones a few steps ahead while this one is handed out.
    if (readPosition_ + vxMergeSortReadAhead < records_)
      __builtin_prefetch(msRecord(static_cast<int32_t>(order_[readPosition_ + vxMergeSortReadAhead].Index)));
    const TOrderEntry& entry = order_[readPosition_++];
    current_ = msRecord(static_cast<int32_t>(entry.Index));
    currentKey_ = msKey(static_cast<int32_t>(entry.Index));
    currentWord_ = entry.Word;
  }
  record = current_;
  key = currentKey_;
  word = currentWord_;
  return true;
}

int32_t TvxMergeSortEngine::msFinish() {
  state_ = 2;
  readPosition_ = records_;
  if (records_ == 0 && runs_.empty() && memoryRuns_.empty()) return totalRecords_ > 0 ? 0 : vxec::EndOfData;
  if (runs_.empty() && memoryRuns_.empty()) {
    msSortBuffer();
    readPosition_ = 0;
    return 0;
  }
  if (runs_.empty()) {
    // Everything in memory runs: merged while read (S181).
    if (records_ > 0) msKeepRun();
    readPosition_ = records_;
    msStartTournament();
    return 0;
  }
  if (records_ > 0 || !memoryRuns_.empty()) {
    int32_t r = msWriteRun();
    if (r != 0) return r;
  }
  readPosition_ = 0;
  while (runs_.size() > static_cast<size_t>(vxMergeSortFanIn)) {
    msOpenRuns();
    TvxAbstractCursor* output = nullptr;
    msCreateRun(output);
    runs_.push_back(output);
    ++runsWritten_;
    int64_t merged = 0;
    while (mergeCount_ > 0) {
      if (merged % vxMergeSortMergeCheckRecords == 0) vxCheckTimeout();  // S3
      // The smallest record goes into the batch from its place in its
      // run's batch, before the run moves on.
      const int best = msSmallestRun();
      int32_t r = msBatchRecord(output, merge_[static_cast<size_t>(best)].Record);
      if (r != 0) throw EvxMergeSortEngineException::CreateCode(r);
      msAdvanceRun(best);
      ++merged;
    }
    if (int32_t r = msFlushBatch(output)) throw EvxMergeSortEngineException::CreateCode(r);
  }
  msOpenRuns();
  return 0;
}

template <class F>
auto TvxMergeSortEngine::msReading(F step) -> decltype(step()) {
  if (failed_) throw EvxMergeSortEngineException::CreateCode(failed_);
  try {
    return step();
  } catch (const EvxBaseException& e) {
    failed_ = e.GetErrorCode() ? e.GetErrorCode() : vxec::NoErrorCodeGiven;
    throw;
  } catch (...) {
    failed_ = vxec::UnexpectedException;
    throw;
  }
}

int32_t TvxMergeSortEngine::Get(void* record) {
  if (playing_ && !pending_ && failed_ == 0 && words_.Complete()) {
    // From the memory runs, the words deciding alone (S7, S181), nothing
    // raised before (S6): no step here can raise, and nothing is left for
    // IterateGroup.
    const THead& winner = winner_;
    if (winner.Tag >= static_cast<int32_t>(memoryRuns_.size())) return vxec::EndOfData;
    const TMemoryRun& run = memoryRuns_[static_cast<size_t>(winner.Tag)];
    const auto length = static_cast<size_t>(recordLength_);
    if (record) msCopyRecord(static_cast<uint8_t*>(record), run.Records + static_cast<size_t>(run.Position) * length, length);
    msAdvanceWinner();
    return 0;
  }
  return msReading([&]() -> int32_t {
    if (state_ != 2) {
      int32_t r = msFinish();
      if (r != 0) return r;
    }
    const uint8_t* rec;
    const uint8_t* key;
    uint64_t word;
    if (!msNext(rec, key, word)) return vxec::EndOfData;
    if (record) msCopyRecord(static_cast<uint8_t*>(record), rec, static_cast<size_t>(recordLength_));
    return 0;
  });
}

bool TvxMergeSortEngine::msDeliver(void* record, void* context, TvxSortIterateProc callback, bool groupOnly) {
  if (state_ != 2) {
    int32_t r = msFinish();
    if (r == vxec::EndOfData) return false;
    if (r != 0) throw EvxMergeSortEngineException::CreateCode(r);
  }
  // The previous record's key: in the buffer when read from memory, else
  // a copy (only needed when the words do not decide, S7).
  std::vector<uint8_t> previousKey;
  const uint8_t* previous = nullptr;
  uint64_t previousWord = 0;
  bool delivered = false;
  const uint8_t* rec;
  const uint8_t* key;
  uint64_t word;
  while (msNext(rec, key, word)) {
    bool groupStart = !delivered || msCompare(previousWord, previous, word, key) != 0;
    if (groupOnly && delivered && groupStart) {
      pending_ = true;  // left for the next call
      return true;
    }
    previousWord = word;
    if (!words_.Complete() && key == lastKey_.data()) {
      previousKey.assign(key, key + keyLength_);
      previous = previousKey.data();
    } else {
      previous = key;
    }
    delivered = true;
    const void* handed = rec;
    if (record) {
      std::memcpy(record, rec, static_cast<size_t>(recordLength_));
      handed = record;
    }
    if (!callback(context, handed, groupStart)) return false;
  }
  return delivered;
}

bool TvxMergeSortEngine::Iterate(void* record, bool* groupStart, void* context, TvxSortIterateProc callback) {
  struct TCtx {
    bool* GroupStart;
    void* Context;
    TvxSortIterateProc Callback;
  } ctx{groupStart, context, callback};
  TvxSortIterateProc relay = [](void* c, const void* r, bool start) {
    auto* x = static_cast<TCtx*>(c);
    if (x->GroupStart) *x->GroupStart = start;
    return x->Callback(x->Context, r, start);
  };
  return msReading([&] { return msDeliver(record, &ctx, relay, false); });
}

bool TvxMergeSortEngine::IterateGroup(void* record, void* context, TvxSortIterateProc callback) {
  return msReading([&] { return msDeliver(record, context, callback, true); });
}

void vxseSortEngineMergeInit() {
  if (!vxDefaultSortEngineClass) vxDefaultSortEngineClass = &mergeSortEngineClass;
}

void vxseSortEngineMergeFini() {
  if (vxDefaultSortEngineClass == &mergeSortEngineClass) vxDefaultSortEngineClass = nullptr;
}
