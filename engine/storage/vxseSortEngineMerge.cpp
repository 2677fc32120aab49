// The merge sort: the external sort engine that rewrites a table in an index's order.
#include "vxseSortEngineMerge.h"

#include <cstring>
#include <utility>

#include "vxllMemory.h"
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
                                       TvxDataDictionary* dictionary)
    : TvxBaseSortEngine(database, sortIndex, dictionary) {
  keyLength_ = keyEngine_->GetKeyLength();
  maxRecords_ = vxMergeSortBufferSize / bufferedRecordLength_;
  buffer_ = static_cast<uint8_t*>(vxGetMem(vxMergeSortBufferSize));
  try {
    keys_ = static_cast<uint8_t*>(vxGetMem(static_cast<size_t>(maxRecords_) * static_cast<size_t>(keyLength_) + 1));
    order_.resize(static_cast<size_t>(maxRecords_));
  } catch (...) {
    vxFreeMem(buffer_);
    throw;
  }
  lastRecord_.resize(static_cast<size_t>(recordLength_));
  lastKey_.resize(static_cast<size_t>(keyLength_));
}

TvxMergeSortEngine::~TvxMergeSortEngine() {
  // S4: every remaining run cursor, once.
  for (TvxAbstractCursor*& cursor : runs_) FreeCursor(cursor);
  runs_.clear();
  merge_.clear();
  vxFreeMem(keys_);
  vxFreeMem(buffer_);
}

void TvxMergeSortEngine::msBuildKey(const void* record, void* key) {
  int32_t r = keyEngine_->BuildKey(record, key, 0, true);
  if (r != 0) throw EvxBaseKeyEngineException::CreateCode(r);
}

int32_t TvxMergeSortEngine::Put(const void* record) {
  if (state_ == 2) return vxec::CapabilityNotSupported;
  state_ = 1;
  if (records_ >= maxRecords_) {
    int32_t r = msWriteRun();
    if (r != 0) return r;
  }
  std::memcpy(buffer_ + offset_, record, static_cast<size_t>(recordLength_));
  msBuildKey(record, msKey(records_));  // S1
  offset_ += bufferedRecordLength_;
  ++records_;
  ++totalRecords_;
  return 0;
}

void TvxMergeSortEngine::msSortBuffer() {
  const int32_t n = records_;
  for (int32_t i = 0; i < n; ++i) order_[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  if (n < 2) return;
  uint32_t* order = order_.data();
  auto less = [this, order](int32_t a, int32_t b) {
    return keyEngine_->CompareKeysFull(msKey(static_cast<int32_t>(order[a])), msKey(static_cast<int32_t>(order[b]))) < 0;
  };
  struct TRange {
    int32_t Lo, Hi;
  };
  TRange stack[vxMergeSortStackSize];
  int sp = 0;
  int32_t lo = 0, hi = n - 1;
  for (;;) {
    while (hi > lo) {
      int32_t i, j;
      const uint8_t* pivot;
      if (hi - lo + 1 >= vxMergeSortMedianMinimum) {
        int32_t mid = lo + (hi - lo + 1) / 2;
        if (less(mid, lo)) std::swap(order[mid], order[lo]);
        if (less(hi, lo)) std::swap(order[hi], order[lo]);
        if (less(hi, mid)) std::swap(order[hi], order[mid]);
        std::swap(order[mid], order[hi - 1]);
        pivot = msKey(static_cast<int32_t>(order[hi - 1]));
        i = lo + 1;
        j = hi - 2;
      } else {
        pivot = msKey(static_cast<int32_t>(order[lo + (hi - lo) / 2]));
        i = lo;
        j = hi;
      }
      // The pivot is the record's key itself, fixed while entries move.
      int rounds = 0;
      do {
        if (++rounds % vxMergeSortPartitionCheckRounds == 0) vxCheckTimeout();  // S3
        while (keyEngine_->CompareKeysFull(msKey(static_cast<int32_t>(order[i])), pivot) < 0) ++i;
        while (keyEngine_->CompareKeysFull(pivot, msKey(static_cast<int32_t>(order[j]))) < 0) --j;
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
    if (sp == 0) break;
    --sp;
    lo = stack[sp].Lo;
    hi = stack[sp].Hi;
  }
}

void TvxMergeSortEngine::msCreateRun(TvxAbstractCursor*& cursor) {
  cursor = vxCreateTemporaryCursor(database_, vxRemainingTime(), plainDictionary_.get());
}

int32_t TvxMergeSortEngine::msWriteRun() {
  msSortBuffer();
  TvxAbstractCursor* cursor = nullptr;
  msCreateRun(cursor);
  for (int32_t i = 0; i < records_; ++i) {
    int32_t r = cursor->RecordInsert(0, msRecord(static_cast<int32_t>(order_[static_cast<size_t>(i)])));
    if (r != 0) {
      FreeCursor(cursor);  // S4
      return r;
    }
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
    run.Record.assign(static_cast<size_t>(recordLength_), 0);
    run.Key.assign(static_cast<size_t>(keyLength_), 0);
    ++mergeCount_;
  }
  // Position each at its beginning and read its first record (from the
  // last slot down, so that dropping an empty run keeps the others' slots).
  for (int k = mergeCount_ - 1; k >= 0; --k) {
    TMergeRun& run = merge_[static_cast<size_t>(k)];
    int32_t r = run.Cursor->SetToBegin();
    if (r == 0) r = run.Cursor->RecordGetNext(0, run.Record.data());
    if (r == vxec::EndOfData) {
      msDropRun(k);
      continue;
    }
    if (r != 0) throw EvxMergeSortEngineException::CreateCode(r);
    msBuildKey(run.Record.data(), run.Key.data());
  }
}

bool TvxMergeSortEngine::msNext(const uint8_t*& record, const uint8_t*& key) {
  if (pending_) {
    pending_ = false;
    record = lastRecord_.data();
    key = lastKey_.data();
    return true;
  }
  if (mergeCount_ > 0) {
    int best = 0;
    for (int k = 1; k < mergeCount_; ++k) {  // S5: strictly smaller wins
      if (keyEngine_->CompareKeysFull(merge_[static_cast<size_t>(k)].Key.data(),
                                      merge_[static_cast<size_t>(best)].Key.data()) < 0)
        best = k;
    }
    TMergeRun& run = merge_[static_cast<size_t>(best)];
    std::memcpy(lastRecord_.data(), run.Record.data(), static_cast<size_t>(recordLength_));
    std::memcpy(lastKey_.data(), run.Key.data(), static_cast<size_t>(keyLength_));
    int32_t r = run.Cursor->RecordGetNext(0, run.Record.data());
    if (r == vxec::EndOfData) {
      msDropRun(best);
    } else if (r != 0) {
      throw EvxMergeSortEngineException::CreateCode(r);
    } else {
      msBuildKey(run.Record.data(), run.Key.data());
    }
  } else {
    if (readPosition_ >= records_) return false;
    int32_t index = static_cast<int32_t>(order_[static_cast<size_t>(readPosition_++)]);
    std::memcpy(lastRecord_.data(), msRecord(index), static_cast<size_t>(recordLength_));
    std::memcpy(lastKey_.data(), msKey(index), static_cast<size_t>(keyLength_));
  }
  record = lastRecord_.data();
  key = lastKey_.data();
  return true;
}

int32_t TvxMergeSortEngine::msFinish() {
  state_ = 2;
  readPosition_ = records_;
  if (records_ == 0 && runs_.empty()) return totalRecords_ > 0 ? 0 : vxec::EndOfData;
  if (runs_.empty()) {
    msSortBuffer();
    readPosition_ = 0;
    return 0;
  }
  if (records_ > 0) {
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
    const uint8_t* record;
    const uint8_t* key;
    while (mergeCount_ > 0) {
      if (merged % vxMergeSortMergeCheckRecords == 0) vxCheckTimeout();  // S3
      msNext(record, key);
      int32_t r = output->RecordInsert(0, lastRecord_.data());
      if (r != 0) throw EvxMergeSortEngineException::CreateCode(r);
      ++merged;
    }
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
  return msReading([&]() -> int32_t {
    if (state_ != 2) {
      int32_t r = msFinish();
      if (r != 0) return r;
    }
    const uint8_t* rec;
    const uint8_t* key;
    if (!msNext(rec, key)) return vxec::EndOfData;
    if (record) std::memcpy(record, rec, static_cast<size_t>(recordLength_));
    return 0;
  });
}

bool TvxMergeSortEngine::msDeliver(void* record, void* context, TvxSortIterateProc callback, bool groupOnly) {
  if (state_ != 2) {
    int32_t r = msFinish();
    if (r == vxec::EndOfData) return false;
    if (r != 0) throw EvxMergeSortEngineException::CreateCode(r);
  }
  std::vector<uint8_t> previousKey;
  bool delivered = false;
  const uint8_t* rec;
  const uint8_t* key;
  while (msNext(rec, key)) {
    bool groupStart = !delivered || keyEngine_->CompareKeysFull(previousKey.data(), key) != 0;
    if (groupOnly && delivered && groupStart) {
      pending_ = true;  // left for the next call
      return true;
    }
    previousKey.assign(key, key + keyLength_);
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
