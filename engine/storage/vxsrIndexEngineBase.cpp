// Kind bases of the indices engines ("indices" kind) and the index engines ("index" kind).
#include "vxsrIndexEngineBase.h"

#include <algorithm>
#include <cstring>

#include "vxllScratch.h"
#include "vxsdKeyEngineBase.h"
#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"

VX_SUB_ENGINE_KIND_IMPL(TvxBaseIndicesEngine, "indices")
VX_SUB_ENGINE_KIND_IMPL(TvxBaseIndexEngine, "index")

namespace {

const char* const kOpNames[4] = {"Insert", "Delete", "Modify/Delete", "Modify/Insert"};

void FreeKeyOf(TvxBaseKeyEngine* engine, void*& key) noexcept {
  if (engine && key) engine->FreeKey(key);
  key = nullptr;
}

}  // namespace

const char* vxKeyViolationOpName(int32_t op) { return op >= 0 && op < 4 ? kOpNames[op] : ""; }

// ---- header access ------------------------------------------------------------------------
TvxBaseIndexHeaderAccess::TvxBaseIndexHeaderAccess(TvxBaseTransaction* transaction, int32_t partialLength,
                                                   int32_t fieldCount, bool markIndexDirty, bool markFileDirty,
                                                   TvxBaseIndexEngine* engine)
    : transaction_(transaction),
      markFileDirty_(markFileDirty),
      markIndexDirty_(markIndexDirty),
      ownerID_(static_cast<int32_t>(engine->GetIndicesEngine()->GetOwnerID())),
      engine_(engine),
      fieldCount_(fieldCount),
      partialLength_(partialLength) {}

TvxBaseIndexHeaderAccess::~TvxBaseIndexHeaderAccess() = default;

void TvxBaseIndexHeaderAccess::ReuseFor(TvxBaseTransaction* transaction) {
  fileHeader_.reset();
  transaction_ = transaction;
}

TvxBaseFileHeaderAccess* TvxBaseIndexHeaderAccess::FileHeader() {
  if (!fileHeader_) fileHeader_ = engine_->GetBlockAccess()->baOpenHeader(transaction_, markFileDirty_);
  return fileHeader_.get();
}

// ---- path ---------------------------------------------------------------------------------
TvxBaseIndexPath::TvxBaseIndexPath(TvxBaseIndexEngine* engine)
    : engine_(engine), handler_(engine ? engine->GetBookmarkHandler() : vxDefaultBookmarkHandler()) {
  if (engine) key_ = static_cast<uint8_t*>(engine->GetKeyEngine()->AllocKey());
}

TvxBaseIndexPath::~TvxBaseIndexPath() {
  if (engine_) {
    void* k = key_;
    FreeKeyOf(engine_->GetKeyEngine(), k);
  }
}

void TvxBaseIndexPath::Assign(const TvxBaseIndexPath& source) {
  if (source.engine_ != engine_)
    throw EvxBaseIndexEngineException::CreateCodeMsg(12289, "Cannot assign a path of another index");
  refNr_ = source.refNr_;
  position_ = source.position_;
  keyValid_ = source.keyValid_;
  if (keyValid_ && engine_) engine_->GetKeyEngine()->CopyKey(source.key_, key_);
  deleted_ = source.deleted_;
}

void TvxBaseIndexPath::Clear() {
  refNr_ = 0;
  keyValid_ = false;
  position_ = bpNone;
  deleted_ = false;
}

void TvxBaseIndexPath::SetToEnd() {
  Clear();
  position_ = bpEnd;
}

void TvxBaseIndexPath::SetToBegin() {
  Clear();
  position_ = bpBeginning;
}

void TvxBaseIndexPath::SetToCrackBefore() {
  if (position_ < bpGapBefore || position_ > bpOnRecord) return;
  position_ = bpGapBefore;
  deleted_ = false;
}

void TvxBaseIndexPath::SetToCrackAfter() {
  if (position_ < bpGapBefore || position_ > bpOnRecord) return;
  position_ = bpGapAfter;
  deleted_ = false;
}

void TvxBaseIndexPath::MarkDeleted() {
  if (position_ != bpOnRecord) return;
  position_ = bpGapBefore;
  deleted_ = true;
}

int32_t TvxBaseIndexPath::SetToRecord(const void* record, int64_t refNr) {
  Clear();
  if (engine_) {
    const int32_t r = engine_->GetKeyEngine()->BuildKey(record, key_, refNr, true);
    if (r == 0)
      keyValid_ = true;
    else if (r != 9986)
      return r;
  }
  refNr_ = refNr;
  position_ = bpOnRecord;
  return 0;
}

int32_t TvxBaseIndexPath::CheckPosition() const {
  if (deleted_) return vxec::RecordDeleted;
  switch (position_) {
    case bpBeginning: return vxec::AtBeginning;
    case bpOnRecord: return 0;
    case bpEnd: return vxec::AtEnd;
    default: return vxec::NoCurrentRecord;
  }
}

int32_t TvxBaseIndexPath::GetBookmark(void* buffer, int32_t size) const {
  return handler_->WriteBookmark(buffer, size, static_cast<TvxBookmarkPosition>(position_), keyValid_, deleted_,
                                 refNr_, keyValid_ ? key_ : nullptr);
}

int32_t TvxBaseIndexPath::CheckBookmark(const void* bookmark, int32_t size) const {
  return handler_->CheckBookmark(bookmark, size);
}

int32_t TvxBaseIndexPath::CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t size,
                                           int8_t& result) const {
  return handler_->CompareBookmarks(bookmark1, bookmark2, size, result);
}

int32_t TvxBaseIndexPath::SetToBookmark(const void* bookmark, int32_t size) {
  if (int32_t r = CheckBookmark(bookmark, size)) return r;
  Clear();
  const auto* b = static_cast<const uint8_t*>(bookmark);
  position_ = b[8];
  keyValid_ = b[9] != 0;
  deleted_ = b[10] != 0;
  refNr_ = static_cast<int64_t>(vxsr::GetU64(b + 12));
  if (engine_) {
    if (keyValid_)
      engine_->GetKeyEngine()->CopyKey(b + vxBookmarkHeaderSize, key_);
    else
      engine_->GetKeyEngine()->InitKey(key_);
  }
  return 0;
}

int32_t TvxBaseIndexPath::BookmarkToVariant(const void* bookmark, int32_t size, TvxVariant& value) const {
  return handler_->BookmarkToVariant(bookmark, size, value);
}

std::unique_ptr<TvxBaseIndexPath> TvxBaseIndexPath::Clone() const {
  std::unique_ptr<TvxBaseIndexPath> p = engine_ ? engine_->CreatePath() : std::make_unique<TvxBaseIndexPath>(nullptr);
  p->Assign(*this);
  return p;
}

// ---- bulk builders ------------------------------------------------------------------------
TvxBulkBuilderHub::TvxBulkBuilderHub(const std::vector<TvxBaseIndexEngine*>& engines,
                                     TvxBaseTransaction* transaction) {
  for (TvxBaseIndexEngine* e : engines) builders_.push_back(e->CreateBulkBuilder(transaction));
}

int32_t TvxBulkBuilderHub::AddRecord(int64_t refNr, const void* record, TvxBaseTransaction* transaction) {
  for (auto& b : builders_)
    if (int32_t r = b->AddRecord(refNr, record, transaction)) return r;
  return 0;
}

int32_t TvxBulkBuilderHub::Finish(TvxBaseTransaction* transaction) {
  for (auto& b : builders_)
    if (int32_t r = b->Finish(transaction)) return r;
  return 0;
}

void TvxBulkBuilderHub::Expect(size_t records) {
  for (auto& b : builders_) b->Expect(records);
}

int32_t TvxBulkBuilderHub::AddRecords(const uint64_t* refs, const uint8_t* records, size_t count, size_t stride,
                                      TvxBaseTransaction* transaction) {
  for (auto& b : builders_)
    if (int32_t r = b->AddRecords(refs, records, count, stride, transaction)) return r;
  return 0;
}

int32_t TvxBaseBulkBuilder::AddRecords(const uint64_t* refs, const uint8_t* records, size_t count, size_t stride,
                                       TvxBaseTransaction* transaction) {
  for (size_t i = 0; i < count; ++i)
    if (int32_t r = AddRecord(static_cast<int64_t>(refs[i]), records + i * stride, transaction)) return r;
  return 0;
}

namespace {
// Copies one gathered entry of `stride` bytes (at least eight) between
// places that do not overlap. Entries of up to 32 bytes - most keys with
// their reference number - are copied without a call, as two pieces that
// overlap where the stride needs it (no loop the compiler would turn into
// a call to memcpy again).
inline void DbbCopyEntry(uint8_t* to, const uint8_t* from, size_t stride) {
  if (stride <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + stride - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + stride - 8, &b, 8);
  } else if (stride <= 32) {
    unsigned char a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + stride - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + stride - 16, b, 16);
  } else {
    std::memcpy(to, from, stride);
  }
}

// Runs of gathered keys, each sorted where it lies (runs of `run` keys of
// `stride` bytes, the last one shorter), merged into one order: the runs'
// heads in a heap, each with its order word (`words` holds the word of
// each key, in the keys' places: the run's sort made them once), the
// first by the word and then by `before` (of two keys) on top. No two keys may be equal under
// `before` (the merge then gives the one order a sort of all of them
// gives). The load reads each run front to back: a few streams the
// processor reads ahead, not places all over the gathered memory.
template <class TBefore>
class TKeyRunMerge {
 public:
  TKeyRunMerge(const uint8_t* keys, size_t count, size_t stride, size_t run, const uint64_t* words,
               const TBefore& before)
      : keys_(keys), count_(count), stride_(stride), run_(run), words_(words), before_(before) {}
  // Back to the first key.
  void Reset() {
    heads_.clear();
    ends_.clear();
    heap_.clear();
    for (size_t lo = 0; lo < count_; lo += run_) {
      heap_.push_back({words_[lo], static_cast<uint32_t>(heads_.size())});
      heads_.push_back(lo);
      ends_.push_back(std::min(count_, lo + run_));
    }
    for (size_t i = heap_.size() / 2; i-- > 0;) Down(i);
  }
  // The next key in the order (count of them after Reset).
  const uint8_t* Next() {
    VX_ASSERT_INVARIANT(!heap_.empty());  // I528: no more keys handed out than gathered
    THead& top = heap_.front();
    const uint8_t* key = keys_ + heads_[top.Run]++ * stride_;
    if (heads_[top.Run] == ends_[top.Run]) {
      top = heap_.back();
      heap_.pop_back();
    } else {
      top.Word = words_[heads_[top.Run]];
    }
    if (!heap_.empty()) Down(0);
    return key;
  }

 private:
  struct THead {
    uint64_t Word;  // of the run's next key
    uint32_t Run;
  };
  bool Less(const THead& a, const THead& b) const {
    if (a.Word != b.Word) return a.Word < b.Word;
    return before_(keys_ + heads_[a.Run] * stride_, keys_ + heads_[b.Run] * stride_);
  }
  void Down(size_t i) {
    const size_t n = heap_.size();
    const THead moving = heap_[i];
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= n) break;
      if (c + 1 < n && Less(heap_[c + 1], heap_[c])) ++c;
      if (!Less(heap_[c], moving)) break;
      heap_[i] = heap_[c];
      i = c;
    }
    heap_[i] = moving;
  }

  const uint8_t* keys_;
  size_t count_, stride_, run_;
  const uint64_t* words_;
  const TBefore& before_;
  std::vector<size_t> heads_, ends_;  // per run: its next key, its end
  std::vector<THead> heap_;           // runs not yet taken whole
};
}  // namespace

TvxBaseIndexBulkBuilder::TvxBaseIndexBulkBuilder(TvxBaseIndexEngine* engine, TvxBaseTransaction* transaction)
    : engine_(engine), keyEngine_(engine->GetKeyEngine()) {
  engine->OpenIndexHeader(transaction, false, 0, 0, true);
}

TvxDefaultIndexBulkBuilder::TvxDefaultIndexBulkBuilder(TvxBaseIndexEngine* engine, TvxBaseTransaction* transaction)
    : TvxBaseIndexBulkBuilder(engine, transaction),
      key_(keyEngine_->AllocKey()),
      stride_(static_cast<size_t>(keyEngine_->GetKeyLength()) + 8),
      words_(keyEngine_),
      refs_(engine->GetRefKey() && keyEngine_->GetKeyLength() == 8),
      stream_(engine->GetDuplicatesOnlyNull() ? nullptr : engine->ieOpenSortedStream(transaction)),
      last_(stride_ - 8) {}

TvxDefaultIndexBulkBuilder::~TvxDefaultIndexBulkBuilder() {
  stream_.reset();  // an unfinished stream leaves the index empty
  FreeKeyOf(keyEngine_, key_);
  vxFreeMem(keys_);
}

void TvxDefaultIndexBulkBuilder::dbbReserve(size_t bytes) {
  if (bytes <= room_) return;
  keys_ = static_cast<uint8_t*>(vxReallocMem(keys_, bytes));
  room_ = bytes;
}

void TvxDefaultIndexBulkBuilder::dbbGather(const void* key, int64_t refNr) {
  const size_t entry = refs_ ? 8 : stride_;
  if (used_ + entry > room_) dbbReserve(std::max<size_t>({used_ + entry, room_ * 2, size_t{64} << 10}));
  std::memcpy(keys_ + used_, key, entry - (refs_ ? 0 : 8));
  if (!refs_) vxsr::PutU64(keys_ + used_ + stride_ - 8, static_cast<uint64_t>(refNr));
  used_ += entry;
}

int32_t TvxDefaultIndexBulkBuilder::dbbStream(const uint64_t* refs, const uint8_t* records, size_t count,
                                              size_t stride, size_t& next, TvxBaseTransaction* transaction) {
  // In the order dbbInsertGathered loads without sorting, and never equal
  // to the key before (an entry the index would refuse).
  const bool refKey = engine_->GetRefKey();
  const bool byRef = engine_->GetDuplicates() && !refKey;
  auto* key = static_cast<uint8_t*>(key_);
  for (; next < count; ++next) {
    const auto ref = static_cast<int64_t>(refs[next]);
    if (refs_) {
      vxsr::Store(key, ref);  // as the reference key engine builds it
    } else {
      const int32_t r = keyEngine_->BuildKey(records + next * stride, key, ref, false);
      if (r == 1) continue;
      if (r != 0) return r;
    }
    bool follows = !streamed_;
    uint64_t word = 0;
    if (refKey) {
      follows = follows || lastRef_ < ref;  // the key is the reference number
    } else {
      word = words_.Word(key);
      if (follows || word != lastWord_) {
        follows = follows || lastWord_ < word;  // K1
      } else {
        const int c = words_.Complete() ? 0 : keyEngine_->CompareKeys(last_.data(), key, 0, 0);
        follows = c < 0 || (c == 0 && byRef && lastRef_ < ref);
      }
      std::memcpy(last_.data(), key, last_.size());
    }
    if (!follows) return dbbLeaveStream(transaction);
    stream_->ssAdd(transaction, key, ref);
    lastRef_ = ref;
    lastWord_ = word;
    streamed_ = true;
  }
  return 0;
}

int32_t TvxDefaultIndexBulkBuilder::dbbLeaveStream(TvxBaseTransaction* transaction) {
  const std::unique_ptr<TvxSortedStream> stream = std::move(stream_);
  const size_t entry = refs_ ? 8 : stride_;
  dbbReserve(used_ + std::min(expected_, vxBulkBuilderBatchBytes / entry + 1) * entry);
  stream->ssTakeBack(transaction, [this](const uint8_t* key, int64_t refNr) { dbbGather(key, refNr); });
  if (used_ < vxBulkBuilderBatchBytes) return 0;
  return refs_ ? dbbInsertRefs(transaction) : dbbInsertGathered(transaction);
}

int32_t TvxDefaultIndexBulkBuilder::AddRecord(int64_t refNr, const void* record, TvxBaseTransaction* transaction) {
  if (stream_) {
    const auto ref = static_cast<uint64_t>(refNr);
    size_t next = 0;
    if (int32_t r = dbbStream(&ref, static_cast<const uint8_t*>(record), 1, 0, next, transaction)) return r;
    if (next == 1) return 0;
  }
  const int32_t r = keyEngine_->BuildKey(record, key_, refNr, false);
  if (r == 1) return 0;
  if (r != 0) return r;
  dbbGather(key_, refNr);
  if (used_ < vxBulkBuilderBatchBytes) return 0;
  return refs_ ? dbbInsertRefs(transaction) : dbbInsertGathered(transaction);
}

int32_t TvxDefaultIndexBulkBuilder::AddRecords(const uint64_t* refs, const uint8_t* records, size_t count,
                                               size_t stride, TvxBaseTransaction* transaction) {
  if (stream_) {
    size_t next = 0;
    if (int32_t r = dbbStream(refs, records, count, stride, next, transaction)) return r;
    return next == count ? 0 : AddRecords(refs + next, records + next * stride, count - next, stride, transaction);
  }
  if (refs_) {
    for (size_t i = 0; i < count;) {
      const size_t n = std::min(count - i, (vxBulkBuilderBatchBytes - used_ + 7) / 8);
      if (used_ + n * 8 > room_) dbbReserve(std::max<size_t>({used_ + n * 8, room_ * 2, size_t{64} << 10}));
      for (size_t j = 0; j < n; ++j)
        vxsr::Store(keys_ + used_ + j * 8, static_cast<int64_t>(refs[i + j]));  // as the reference key engine builds it
      used_ += n * 8;
      i += n;
      if (used_ >= vxBulkBuilderBatchBytes)
        if (int32_t r = dbbInsertRefs(transaction)) return r;
    }
    return 0;
  }
  // Each key built where it is gathered (as AddRecord gathers it, without
  // the copy): a record that gets no key leaves its place to the next.
  for (size_t i = 0; i < count; ++i) {
    if (used_ + stride_ > room_) dbbReserve(std::max<size_t>({used_ + stride_, room_ * 2, size_t{64} << 10}));
    const int32_t r = keyEngine_->BuildKey(records + i * stride, keys_ + used_, static_cast<int64_t>(refs[i]), false);
    if (r == 1) continue;
    if (r != 0) return r;
    vxsr::PutU64(keys_ + used_ + stride_ - 8, refs[i]);
    used_ += stride_;
    if (used_ >= vxBulkBuilderBatchBytes)
      if (int32_t code = dbbInsertGathered(transaction)) return code;
  }
  return 0;
}

int32_t TvxDefaultIndexBulkBuilder::Finish(TvxBaseTransaction* transaction) {
  if (stream_) {
    if (stream_->ssFinish(transaction)) {
      stream_.reset();
      return 0;
    }
    // The index took keys elsewhere meanwhile: the streamed ones go in as gathered ones do.
    if (int32_t r = dbbLeaveStream(transaction)) return r;
  }
  const int32_t r = refs_ ? dbbInsertRefs(transaction) : dbbInsertGathered(transaction);
  // The gathered keys are loaded: their memory goes back to the allocator
  // now, with its pages, for what the next index of a hub sorts and loads
  // (fresh pages cost far more than reused ones).
  vxFreeMem(keys_);
  keys_ = nullptr;
  room_ = 0;
  return r;
}

void TvxDefaultIndexBulkBuilder::Expect(size_t records) {
  expected_ = records;
  if (stream_) return;  // nothing gathered while the keys come in order
  const size_t entry = refs_ ? 8 : stride_;
  const size_t batch = vxBulkBuilderBatchBytes / entry + 1;
  dbbReserve(used_ + std::min(records, batch) * entry);
}

int32_t TvxDefaultIndexBulkBuilder::dbbInsertRefs(TvxBaseTransaction* transaction) {
  const size_t count = used_ / 8;
  if (count == 0) return 0;
  // Records appended to a table come in ascending reference order; the
  // reference key engine orders its keys as signed numbers.
  bool ascending = true;
  for (size_t n = 1; n < count && ascending; ++n)
    ascending = vxsr::Load<int64_t>(keys_ + (n - 1) * 8) < vxsr::Load<int64_t>(keys_ + n * 8);
  if (ascending && engine_->ieLoadSortedRefs(transaction, count, keys_)) {
    used_ = 0;
    return 0;
  }
  // Widened in place from the last one on: entry n (key, reference number)
  // covers keys n * 2 and n * 2 + 1, both read by then.
  dbbReserve(count * stride_);
  for (size_t n = count; n-- > 0;) {
    const int64_t ref = vxsr::Load<int64_t>(keys_ + n * 8);
    vxsr::Store(keys_ + n * stride_, ref);
    vxsr::PutU64(keys_ + n * stride_ + 8, static_cast<uint64_t>(ref));
  }
  used_ = count * stride_;
  return dbbInsertGathered(transaction);
}

int32_t TvxDefaultIndexBulkBuilder::dbbInsertGathered(TvxBaseTransaction* transaction) {
  // Forgotten also when an insert raises; the memory stays for the next batch.
  const size_t count = used_ / stride_;
  used_ = 0;
  if (count == 0) return 0;
  const uint8_t* base = keys_;
  const size_t stride = stride_;
  auto keyAt = [base, stride](uint32_t i) { return base + static_cast<size_t>(i) * stride; };
  auto refAt = [base, stride](uint32_t i) {
    return static_cast<int64_t>(vxsr::GetU64(base + static_cast<size_t>(i) * stride + stride - 8));
  };
  // Equal keys of an index whose entries carry reference numbers stand in
  // reference order; elsewhere the first that came is the one kept.
  const bool byRef = engine_->GetDuplicates() && !engine_->GetDuplicatesOnlyNull() && !engine_->GetRefKey();
  TvxBaseKeyEngine* keyEngine = keyEngine_;
  const bool complete = words_.Complete();
  // The order of two entries of equal words (K1: equal keys when complete).
  const auto before = [&](uint32_t a, uint32_t b) {
    if (!complete)
      if (const int c = keyEngine->CompareKeys(keyAt(a), keyAt(b), 0, 0)) return c < 0;
    return byRef && refAt(a) < refAt(b);
  };
  // Keys that came in order (records read by the key they are stored by,
  // the reference index of records appended) are loaded as they came: in
  // order means each entry not before the one ahead of it.
  {
    bool inOrder = true, clash = false;
    if (engine_->GetRefKey()) {
      // The key is the reference number: compared as the key engine compares it.
      for (uint32_t n = 1; n < count && inOrder; ++n) {
        inOrder = refAt(n - 1) < refAt(n);
        clash = clash || refAt(n - 1) == refAt(n);
      }
    } else {
      for (uint32_t n = 1; n < count && inOrder; ++n) {
        const int c = keyEngine->CompareKeys(keyAt(n - 1), keyAt(n), 0, 0);
        inOrder = c < 0 || (c == 0 && (!byRef || refAt(n - 1) <= refAt(n)));
        clash = clash || (c == 0 && (!byRef || refAt(n - 1) == refAt(n)));
      }
    }
    if (inOrder) return dbbLoadInOrder(transaction, base, nullptr, count, clash);
  }
  // Many entries of an index whose equal keys stand in reference order,
  // under reference numbers that grew as they came (the records a copy or
  // a rebuild appends, each once): no two entries are equal, none clashes,
  // and the first that came is the one of the lowest reference number.
  // Each run of them is sorted where it lies - its entries sorted, its keys
  // moved into their order - and the runs are merged as the load takes
  // them: the sort's memory is one run's (it stays in the cache and serves
  // every run), not entries for all the keys, and the load reads the keys
  // in runs instead of one key here and one there.
  bool inRuns = byRef && count > 2 * vxBulkBuilderRunEntries;
  for (uint32_t n = 1; n < count && inRuns; ++n) inRuns = refAt(n - 1) < refAt(n);
  if (inRuns) return dbbInsertRuns(transaction, count);
  // Stable: equal entries keep the order they came in. The words order
  // most entries with one comparison. The sorted entries hand their places
  // to the load themselves (no order array beside them).
  bool clash = false;
  TvxScratch<TEntry> entries(count);
  TEntry* const first = entries.Data();
  for (size_t i = 0; i < count; ++i) first[i] = {words_.Word(keyAt(static_cast<uint32_t>(i))), static_cast<uint32_t>(i)};
  const auto entryBefore = [&](const TEntry& a, const TEntry& b) {
    return a.Word != b.Word ? a.Word < b.Word : before(a.Index, b.Index);
  };
  {
    TEntry* const last = first + count;
    if (!std::is_sorted(first, last, entryBefore)) {
      {
        TvxScratch<TEntry> spare(count);
        vxSortByOrderWord(first, count, spare.Data(), [] {});
      }
      // Runs of equal words: by their keys (and reference numbers).
      for (size_t lo = 0; lo < count;) {
        size_t hi = lo + 1;
        while (hi < count && first[hi].Word == first[lo].Word) ++hi;
        if (hi - lo > 1) std::stable_sort(first + lo, first + hi, entryBefore);
        lo = hi;
      }
    }
    // An entry equal to the one before it in the order would be refused:
    // the same key in an index without duplicates, the same key and
    // reference number where duplicates stand in reference order. Entries
    // of different words differ (K1).
    if (!engine_->GetDuplicatesOnlyNull())
      for (size_t n = 1; n < count && !clash; ++n)
        clash = first[n - 1].Word == first[n].Word &&
                keyEngine->CompareKeys(keyAt(first[n - 1].Index), keyAt(first[n].Index), 0, 0) == 0 &&
                (!byRef || refAt(first[n - 1].Index) == refAt(first[n].Index));
  }
  return dbbLoadInOrder(transaction, base, first, count, clash);
}

int32_t TvxDefaultIndexBulkBuilder::dbbInsertRuns(TvxBaseTransaction* transaction, size_t count) {
  const size_t stride = stride_;
  const size_t run = vxBulkBuilderRunEntries;
  auto refOf = [stride](const uint8_t* key) { return static_cast<int64_t>(vxsr::GetU64(key + stride - 8)); };
  TvxBaseKeyEngine* keyEngine = keyEngine_;
  const bool complete = words_.Complete();
  // The order of two keys of equal words (K1: equal keys when complete);
  // equal keys by reference number.
  const auto before = [&](const uint8_t* a, const uint8_t* b) {
    if (!complete)
      if (const int c = keyEngine->CompareKeys(a, b, 0, 0)) return c < 0;
    return refOf(a) < refOf(b);
  };
  // The order word of every gathered key, in the keys' places once a run
  // is sorted: the merge compares the runs' heads by them without making
  // them again.
  TvxScratch<uint64_t> words(count);
  {
    TvxScratch<TEntry> sorted(2 * run);  // a run's entries, then the sort's spare
    // One run's room, touched by the first run and reused by every other
    // (it stays in the processor's cache): the keys are taken into it in
    // their order, each read where its entry names it, and copied back in
    // one piece.
    TvxScratch<uint8_t> spare(std::min(run, count) * stride);
    TEntry* const order = sorted.Data();
    uint64_t* const keyWords = words.Data();
    for (size_t lo = 0; lo < count; lo += run) {
      uint8_t* const at = keys_ + lo * stride;
      const size_t n = std::min(run, count - lo);
      for (size_t i = 0; i < n; ++i) order[i] = {words_.Word(at + i * stride), static_cast<uint32_t>(i)};
      vxSortByOrderWord(order, n, order + run, [] {});
      for (size_t a = 0; a < n;) {
        size_t b = a + 1;
        while (b < n && order[b].Word == order[a].Word) ++b;
        if (b - a > 1)
          std::sort(order + a, order + b, [&](const TEntry& x, const TEntry& y) {
            return before(at + static_cast<size_t>(x.Index) * stride, at + static_cast<size_t>(y.Index) * stride);
          });
        a = b;
      }
#if VX_INVARIANTS_CHECKED
      for (size_t i = 1; i < n; ++i) VX_ASSERT_INVARIANT(order[i - 1].Word <= order[i].Word);  // I528
#endif
      // The keys into their order: place i of the spare room takes the key
      // its entry names (the key a few entries on asked for ahead: the
      // reads are independent of each other, so their misses overlap),
      // then the run takes the spare room's keys back.
      uint8_t* const to = spare.Data();
      constexpr size_t ahead = 8;
      for (size_t i = 0; i < n; ++i) {
        if (i + ahead < n) __builtin_prefetch(at + static_cast<size_t>(order[i + ahead].Index) * stride);
        DbbCopyEntry(to + i * stride, at + static_cast<size_t>(order[i].Index) * stride, stride);
        keyWords[lo + i] = order[i].Word;
      }
      std::memcpy(at, to, n * stride);
#if VX_INVARIANTS_CHECKED
      for (size_t i = 0; i < n; ++i) {
        VX_ASSERT_INVARIANT(keyWords[lo + i] == words_.Word(at + i * stride));  // I529
        if (i > 0) VX_ASSERT_INVARIANT(keyWords[lo + i - 1] <= keyWords[lo + i]);  // I529
      }
#endif
    }
  }
  TKeyRunMerge<decltype(before)> merge(keys_, count, stride, run, words.Data(), before);
  merge.Reset();
  if (engine_->ieLoadSorted(transaction, count, [&](size_t, const uint8_t*& key) {
        key = merge.Next();
        return refOf(key);
      }))
    return 0;
  // The index holds keys already: each goes in next to the one before,
  // and of the refused ones the first that came (the lowest reference
  // number) is reported.
  merge.Reset();
  const uint8_t* refused = nullptr;
  for (size_t n = 0; n < count; ++n) {
    const uint8_t* key = merge.Next();
    if (!engine_->KeyInsert(transaction, key, nullptr, refOf(key)) && (!refused || refOf(key) < refOf(refused)))
      refused = key;
  }
  if (!refused) return 0;
  const int32_t code = engine_->ReportKeyViolation(kvInsert, refused, refOf(refused));
  transaction->btMarkCorrupt();
  return code;
}

int32_t TvxDefaultIndexBulkBuilder::dbbLoadInOrder(TvxBaseTransaction* transaction, const uint8_t* base,
                                                   const TEntry* order, size_t count, bool clash) {
  const size_t stride = stride_;
  auto keyAt = [base, stride](uint32_t i) { return base + static_cast<size_t>(i) * stride; };
  auto refAt = [base, stride](uint32_t i) {
    return static_cast<int64_t>(vxsr::GetU64(base + static_cast<size_t>(i) * stride + stride - 8));
  };
  // Without entries the index would refuse, the keys of an empty index are
  // loaded at once.
  const auto at = [order](size_t i) { return order ? order[i].Index : static_cast<uint32_t>(i); };
  // Sorted entries name their keys all over the gathered memory: the key a
  // few entries on is asked for ahead, so its cache miss overlaps the
  // leaves being filled.
  constexpr size_t ahead = 16;
  if (!engine_->GetDuplicatesOnlyNull() && !clash &&
      engine_->ieLoadSorted(transaction, count, [&](size_t i, const uint8_t*& key) {
        if (order && i + ahead < count) __builtin_prefetch(keyAt(order[i + ahead].Index));
        key = keyAt(at(i));
        return refAt(at(i));
      }))
    return 0;
  // Every key goes in, each next to the one before; of the refused ones the
  // first that came is reported, as inserting them one by one in that order
  // would have.
  uint32_t refused = static_cast<uint32_t>(count);
  for (size_t n = 0; n < count; ++n) {
    const uint32_t i = at(n);
    if (!engine_->KeyInsert(transaction, keyAt(i), nullptr, refAt(i)) && i < refused) refused = i;
  }
  if (refused == count) return 0;
  const int32_t code = engine_->ReportKeyViolation(kvInsert, keyAt(refused), refAt(refused));
  transaction->btMarkCorrupt();
  return code;
}

// ---- index engine -------------------------------------------------------------------------
TvxBaseIndexEngine::TvxBaseIndexEngine(TvxIndexDescriptor* descriptor, TvxBaseIndicesEngine* indices,
                                       TvxBaseKeyEngine* keys)
    : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0),
      indices_(indices),
      // Without `keys` the engine makes its key engine here, where a failure
      // leaves nothing behind (a key engine made before the engine's memory
      // was had leaked when that allocation failed).
      keyEngine_(keys                                          ? keys
                 : descriptor && descriptor->GetKeyDescriptor() ? TvxBaseKeyEngine::CreateFor(descriptor->GetKeyDescriptor())
                                                                : nullptr),
      access_(nullptr),
      indexNumber_(descriptor ? descriptor->GetNumber() : 0),
      indexName_(descriptor ? descriptor->GetName() : std::string()) {
  if (indices && descriptor) {
    const int32_t file = descriptor->GetFileNumber();
    if (file < 0 || file >= indices->BlockAccessCount())
      throw EvxBaseIndexEngineException::CreateCodeFmt(vxec::IndexNumberOutOfRange,
                                                       "Index number passed to routine is out of range [%d]", file);
    access_ = indices->BlockAccess(file);
  }
  if (descriptor) {
    TvxBaseKeyDescriptor* key = descriptor->GetKeyDescriptor();
    refKey_ = key && key->InheritsFrom(TvxRefKeyDescriptor::ClassInfo());
    switch (descriptor->GetDuplicatesMode()) {
      case vxDupNone: break;
      case vxDupNullsOnly:
        if (key && key->MayHoldNulls()) duplicates_ = duplicatesOnlyNull_ = true;
        break;
      default: duplicates_ = true;
    }
  }
  bookmarks_ = std::make_unique<TvxBookmarkHandler>(indexNumber_, keyEngine_.get());
}

TvxBaseIndexEngine::~TvxBaseIndexEngine() = default;

// ---- pending key counts (I5) ------------------------------------------------------------------
bool TvxPendingKeyCount::pkcAdd(TvxBaseTransaction* transaction, int32_t delta) {
  return pcAdd(transaction, engine_->GetBlockAccess(), delta);
}

void TvxPendingKeyCount::pcWrite(TvxBaseTransaction* transaction, int64_t pending) {
  // I5: the header takes the sum before the commit writes anything.
  auto header = engine_->OpenIndexHeader(transaction, true, 0, 0, true);
  header->SetKeyCount(header->GetKeyCount() + static_cast<int32_t>(pending));
}

void TvxBaseIndexEngine::SetIndexNumber(int32_t n) {
  indexNumber_ = n;
  bookmarks_ = std::make_unique<TvxBookmarkHandler>(n, keyEngine_.get());
}

void TvxBaseIndexEngine::CheckDescriptor(TvxIndexDescriptor* descriptor) {
  if (descriptor && descriptor->GetKeyDescriptor())
    TvxBaseKeyEngine::CheckDescriptorFor(descriptor->GetKeyDescriptor());
}

void TvxBaseIndexEngine::CheckIndexDescriptor(TvxIndexDescriptor* descriptor) {
  if (descriptor) CheckEngineDescriptor<TvxBaseIndexEngine>(descriptor, descriptor->GetIndexEngine());
}

TvxBaseIndexEngine* TvxBaseIndexEngine::FromDescriptor(TvxIndexDescriptor* descriptor, TvxBaseIndicesEngine* indices,
                                                       TvxBaseKeyEngine* keys) {
  std::unique_ptr<TvxBaseKeyEngine> owned(keys);
  const auto* cls = GetEngineClass<TvxBaseIndexEngine>(descriptor->GetIndexEngine());
  return cls->Create(descriptor, indices, owned.release());
}

bool TvxBaseIndicesEngine::ieKeptRoot(TvxBaseTransaction*, TvxBaseIndexEngine*, TvxKeptBlock&, int32_t&) {
  return false;
}

std::unique_ptr<TvxBaseIndexHeaderAccess> TvxBaseIndexEngine::OpenIndexHeader(TvxBaseTransaction* transaction,
                                                                              bool markFileDirty,
                                                                              int32_t partialLength,
                                                                              int32_t fieldCount,
                                                                              bool markIndexDirty) {
  TvxIndexHeaderAccessClass cls = indices_->HeaderAccessClass();
  return std::unique_ptr<TvxBaseIndexHeaderAccess>(
      cls(transaction, partialLength, fieldCount, markIndexDirty, markFileDirty, this));
}

std::unique_ptr<TvxBaseIndexPath> TvxBaseIndexEngine::CreatePath() { return ieNewPath(); }

bool TvxBaseIndexEngine::ieLoadSorted(TvxBaseTransaction*, size_t, const TvxSortedEntry&) {
  return false;
}

bool TvxBaseIndexEngine::ieLoadSortedRefs(TvxBaseTransaction*, size_t, const uint8_t*) { return false; }

bool TvxBaseIndexEngine::ieLoadSortedRuns(TvxBaseTransaction*, size_t, const TvxSortedRun&) { return false; }

std::unique_ptr<TvxSortedStream> TvxBaseIndexEngine::ieOpenSortedStream(TvxBaseTransaction*) { return nullptr; }

bool TvxBaseIndexEngine::ieWalkRuns(TvxBaseTransaction*, TvxBaseIndexPath*, bool, const TvxIndexRunCallback&) {
  return false;
}

bool TvxBaseIndexEngine::ieProbeRuns(TvxBaseTransaction*, TvxBaseIndexPath*, const void*, int32_t,
                                     const TvxIndexRunCallback&) {
  return false;
}

std::unique_ptr<TvxBaseBulkBuilder> TvxBaseIndexEngine::CreateBulkBuilder(TvxBaseTransaction* transaction) {
  return std::make_unique<TvxDefaultIndexBulkBuilder>(this, transaction);
}

int32_t TvxBaseIndexEngine::ReportKeyViolation(int32_t op, const void* key, int64_t refNr) {
  std::string keyText;
  keyEngine_->KeyToText(key, keyText);
  std::string text(vxCodeTextMarker);
  text += "\r\nOperation: ";
  text += vxKeyViolationOpName(op);
  text += "\r\nFile: \"";
  text += access_ ? access_->baGetFileName() : std::string();
  text += "\"\r\nIndex: \"";
  text += indexName_;
  text += "\"\r\nKey: ";
  text += keyText;
  text += "\r\nRefNr: ";
  text += std::to_string(refNr);
  return EvxBaseException::SetPendingError(vxec::KeyViolation, text);
}

// ---- indices engine -----------------------------------------------------------------------
TvxBaseIndicesEngine::TvxBaseIndicesEngine(TvxBaseIndicesDescriptor* descriptor, bool, TvxBaseTransaction*,
                                           TvxBaseRecordEngine* records, const TvxBlockAccessArray& accesses)
    : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0),
      descriptor_(descriptor),
      accesses_(accesses),
      records_(records) {
  if (descriptor)
    for (int i = 0; i < descriptor->Count(); ++i) ieCreateIndex(descriptor->GetIndex(i));
  ieAllocKeys();
}

TvxBaseIndicesEngine::~TvxBaseIndicesEngine() { ieFreeKeys(); }

void TvxBaseIndicesEngine::ieCreateIndex(TvxIndexDescriptor* descriptor) {
  indexes_.emplace_back(TvxBaseIndexEngine::FromDescriptor(descriptor, this, nullptr));  // its own key engine
}

void TvxBaseIndicesEngine::ieAllocKeys() {
  ieFreeKeys();
  const size_t n = indexes_.size();
  newKeys_.assign(n, nullptr);
  oldKeys_.assign(n, nullptr);
  newPresent_.assign(n, false);
  oldPresent_.assign(n, false);
  changed_.assign(n, false);
  keyReads_.assign(n, TKeyReads{});
  keysAllocated_ = true;
  try {
    for (size_t i = 0; i < n; ++i) {
      TvxBaseKeyEngine* k = indexes_[i]->GetKeyEngine();
      newKeys_[i] = k->AllocKey();
      oldKeys_[i] = k->AllocKey();
      // I233: the parts the keys are built from, where the engine lists them.
      if (k->KeyRecordReads(keyReads_[i].Parts))
        keyReads_[i].Engine = k;
      else
        keyReads_[i].Parts.clear();
    }
  } catch (...) {
    ieFreeKeys();
    throw;
  }
}

void TvxBaseIndicesEngine::ieFreeKeys() noexcept {
  if (!keysAllocated_) return;
  for (size_t i = 0; i < newKeys_.size(); ++i) {
    TvxBaseKeyEngine* k = i < indexes_.size() && indexes_[i] ? indexes_[i]->GetKeyEngine() : nullptr;
    FreeKeyOf(k, newKeys_[i]);
    FreeKeyOf(k, oldKeys_[i]);
  }
  newKeys_.clear();
  oldKeys_.clear();
  keyReads_.clear();
  keysAllocated_ = false;
}

void TvxBaseIndicesEngine::CheckDictionary(TvxBaseTableDescriptor* table) {
  TvxBaseSubEngine::CheckDictionary(table);
  if (TvxBaseIndicesDescriptor* indices = table->GetIndicesDescriptor()) CheckIndicesDescriptor(indices);
}

void TvxBaseIndicesEngine::CheckDescriptor(TvxBaseIndicesDescriptor* descriptor) {
  if (!descriptor) return;
  for (int i = 0; i < descriptor->Count(); ++i) TvxBaseIndexEngine::CheckIndexDescriptor(descriptor->GetIndex(i));
}

void TvxBaseIndicesEngine::CheckIndicesDescriptor(TvxBaseIndicesDescriptor* descriptor) {
  if (descriptor) CheckEngineDescriptor<TvxBaseIndicesEngine>(descriptor, descriptor->GetIndexEngine());
}

TvxBaseIndicesEngine* TvxBaseIndicesEngine::FromDictionary(TvxBaseTableDescriptor* table, bool sectionMayExist,
                                                           TvxBaseTransaction* transaction,
                                                           TvxBaseRecordEngine* records,
                                                           const TvxBlockAccessArray& accesses) {
  TvxBaseIndicesDescriptor* descriptor = table->GetIndicesDescriptor();
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseIndicesEngine>(descriptor->GetIndexEngine())
      ->Create(descriptor, sectionMayExist, transaction, records, accesses);
}

TvxIndexHeaderAccessClass TvxBaseIndicesEngine::HeaderAccessClass() const {
  throw EvxBaseIndicesEngineException::CreateCodeMsg(12289, "This indices engine keeps no index headers");
}

std::unique_ptr<TvxBaseBulkBuilder> TvxBaseIndicesEngine::CreateBulkBuilder(TvxBaseTransaction* transaction) {
  if (indexes_.empty()) return nullptr;
  if (indexes_.size() == 1) return indexes_[0]->CreateBulkBuilder(transaction);
  std::vector<TvxBaseIndexEngine*> list;
  for (auto& e : indexes_) list.push_back(e.get());
  return std::make_unique<TvxBulkBuilderHub>(list, transaction);
}

namespace {
// I233: the two records agree on every part.
bool SameKeyParts(const std::vector<TvxKeyRecordRead>& parts, const uint8_t* a, const uint8_t* b) {
  for (const TvxKeyRecordRead& p : parts) {
    if (((a[p.NullByte] ^ b[p.NullByte]) & p.NullMask) != 0) return false;
    if (p.Length > 0 && std::memcmp(a + p.Offset, b + p.Offset, static_cast<size_t>(p.Length)) != 0) return false;
  }
  return true;
}
}  // namespace

// I2: a refused key takes the keys already added out again.
int32_t TvxBaseIndicesEngine::RecordInsert(TvxBaseTransaction* transaction, const void* record,
                                           TvxBaseIndexPath* path, int64_t refNr) {
  const int32_t n = IndexCount();
  for (int32_t i = 0; i < n; ++i) {
    TvxBaseIndexEngine* e = Index(i);
    int32_t r = e->GetKeyEngine()->BuildKey(record, newKeys_[static_cast<size_t>(i)], refNr, false);
    newPresent_[static_cast<size_t>(i)] = r == 0;
    if (r == 1) continue;
    if (r == 0 && !e->KeyInsert(transaction, newKeys_[static_cast<size_t>(i)], path, refNr))
      r = e->ReportKeyViolation(kvInsert, newKeys_[static_cast<size_t>(i)], refNr);
    if (r == 0) continue;
    for (int32_t j = i - 1; j >= 0; --j) {
      if (!newPresent_[static_cast<size_t>(j)]) continue;
      if (!Index(j)->KeyDelete(transaction, newKeys_[static_cast<size_t>(j)], nullptr, refNr)) {
        transaction->btMarkCorrupt();
        break;
      }
    }
    return r;
  }
  return 0;
}

int32_t TvxBaseIndicesEngine::RecordDelete(TvxBaseTransaction* transaction, const void* record,
                                           TvxBaseIndexPath* path, int64_t refNr) {
  for (int32_t i = 0; i < IndexCount(); ++i) {
    TvxBaseIndexEngine* e = Index(i);
    void* key = oldKeys_[static_cast<size_t>(i)];
    int32_t r = e->GetKeyEngine()->BuildKey(record, key, refNr, false);
    if (r == 1) continue;
    if (r == 0 && !e->KeyDelete(transaction, key, path, refNr)) r = e->ReportKeyViolation(kvDelete, key, refNr);
    if (r != 0) {
      transaction->btMarkCorrupt();
      return r;
    }
  }
  return 0;
}

int32_t TvxBaseIndicesEngine::RecordModify(TvxBaseTransaction* transaction, const void* oldRecord,
                                           TvxBaseIndexPath* path, const void* newRecord, int64_t newRefNr,
                                           int64_t oldRefNr) {
  const int32_t n = IndexCount();
  const auto* oldBytes = static_cast<const uint8_t*>(oldRecord);
  const auto* newBytes = static_cast<const uint8_t*>(newRecord);
  for (int32_t i = 0; i < n; ++i) {
    const size_t s = static_cast<size_t>(i);
    TvxBaseIndexEngine* e = Index(i);
    TvxBaseKeyEngine* k = e->GetKeyEngine();
    // I233: the same reference and the same bytes for every part the key
    // is built from: the same key.
    if (oldRefNr == newRefNr && oldBytes && newBytes && s < keyReads_.size() && keyReads_[s].Engine == k &&
        SameKeyParts(keyReads_[s].Parts, oldBytes, newBytes)) {
      changed_[s] = false;
      continue;
    }
    int32_t r = k->BuildKey(oldRecord, oldKeys_[s], oldRefNr, false);
    if (r != 0 && r != 1) return r;
    oldPresent_[s] = r == 0;
    r = k->BuildKey(newRecord, newKeys_[s], newRefNr, false);
    if (r != 0 && r != 1) return r;
    newPresent_[s] = r == 0;
    changed_[s] = oldPresent_[s] != newPresent_[s] || oldRefNr != newRefNr ||
                  (oldPresent_[s] && k->CompareKeysFull(oldKeys_[s], newKeys_[s]) != 0);
    if (!changed_[s]) continue;
    if (oldPresent_[s] && !e->KeyDelete(transaction, oldKeys_[s], path, oldRefNr)) {
      r = e->ReportKeyViolation(kvModifyDelete, oldKeys_[s], oldRefNr);
      transaction->btMarkCorrupt();
      return r;
    }
    if (!newPresent_[s] || e->KeyInsert(transaction, newKeys_[s], path, newRefNr)) continue;
    r = e->ReportKeyViolation(kvModifyInsert, newKeys_[s], newRefNr);
    // Undo: the failing index gets its old key back, every earlier changed
    // index loses its new key and gets its old one back.
    bool ok = !oldPresent_[s] || e->KeyInsert(transaction, oldKeys_[s], nullptr, oldRefNr);
    for (int32_t j = i - 1; ok && j >= 0; --j) {
      const size_t t = static_cast<size_t>(j);
      if (!changed_[t]) continue;
      TvxBaseIndexEngine* p = Index(j);
      if (newPresent_[t] && !p->KeyDelete(transaction, newKeys_[t], nullptr, newRefNr)) ok = false;
      if (ok && oldPresent_[t] && !p->KeyInsert(transaction, oldKeys_[t], nullptr, oldRefNr)) ok = false;
    }
    if (!ok) transaction->btMarkCorrupt();
    return r;
  }
  return 0;
}

// I4: the key buffers are rebuilt on every exit.
void TvxBaseIndicesEngine::AddIndex(TvxBaseTransaction* transaction, int32_t indexNumber) {
  if (!descriptor_ || indexNumber + 1 != descriptor_->Count() || indexNumber != IndexCount())
    throw EvxBaseIndicesEngineException::CreateCodeFmt(
        vxec::IndexNumberOutOfRange, "Index number passed to routine is out of range [%d]", indexNumber);
  ieFreeKeys();
  try {
    ieCreateIndex(descriptor_->GetIndex(indexNumber));
    try {
      AddIndexHeader(transaction, indexNumber);
    } catch (...) {
      indexes_.pop_back();
      throw;
    }
  } catch (...) {
    ieAllocKeys();
    throw;
  }
  ieAllocKeys();
}

void TvxBaseIndicesEngine::DropIndex(TvxBaseTransaction* transaction, int32_t indexNumber) {
  if (!descriptor_ || indexNumber < 0 || indexNumber >= IndexCount() || IndexCount() != descriptor_->Count() + 1)
    throw EvxBaseIndicesEngineException::CreateCodeFmt(
        vxec::IndexNumberOutOfRange, "Index number passed to routine is out of range [%d]", indexNumber);
  ieFreeKeys();
  try {
    Index(indexNumber)->DropIndex(transaction);
    RemoveIndexHeader(transaction, indexNumber);
  } catch (...) {
    ieAllocKeys();
    throw;
  }
  indexes_.erase(indexes_.begin() + indexNumber);
  for (int32_t i = indexNumber; i < IndexCount(); ++i) Index(i)->SetIndexNumber(i);
  ieAllocKeys();
}

void TvxBaseIndicesEngine::ForgetAddedIndex(int32_t indexNumber) {
  if (!descriptor_ || indexNumber < 0 || indexNumber + 1 != IndexCount() || descriptor_->Count() != indexNumber)
    throw EvxBaseIndicesEngineException::CreateCodeFmt(
        vxec::IndexNumberOutOfRange, "Index number passed to routine is out of range [%d]", indexNumber);
  ieFreeKeys();
  ForgetIndexHeader(indexNumber);
  indexes_.pop_back();
  ieAllocKeys();  // I4
}

// ---- index blocks -------------------------------------------------------------------------
namespace {

// I3: the block lies inside the file and is an index block.
uint8_t* ReadIndexBlock(TvxBaseTransaction* transaction, TvxBlockAccess* access, int32_t ownerID,
                        TvxReleaseHandle& release, uint32_t block, bool forWrite, TvxBlockPatch* patch) {
  if (!access->baIsValidBlock(block, transaction))
    throw EvxBaseIndexEngineException::CreateCodeFmt(
        vxec::BlockOutOfRange, "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        access->baGetFileName().c_str(), static_cast<int32_t>(block));
  uint8_t* image = patch ? access->baGetBlockForPatch(transaction, block, release, ownerID, *patch)
                         : access->baGetBlock(transaction, block, release, forWrite, ownerID);
  if (std::memcmp(image, "VXIH", 4) != 0 || vxsr::GetU32(image + 4) != block) {
    release.Release();
    throw EvxBaseIndexEngineException::CreateCodeFmt(
        vxec::NotAnIndexBlock, "Block just read from file is not a valid index block [%s, block %d]",
        access->baGetFileName().c_str(), static_cast<int32_t>(block));
  }
  if (patch) patch->Keep(image + 16, 8);
  if (forWrite) vxsr::PutU64(image + 16, vxsr::GetU64(image + 16) + 1);
  return image;
}

}  // namespace

uint8_t* vxReadIndexBlock(TvxBaseTransaction* transaction, TvxBlockAccess* access, int32_t ownerID,
                          TvxReleaseHandle& release, uint32_t block, bool forWrite) {
  return ReadIndexBlock(transaction, access, ownerID, release, block, forWrite, nullptr);
}

uint8_t* vxReadIndexBlockForPatch(TvxBaseTransaction* transaction, TvxBlockAccess* access, int32_t ownerID,
                                  TvxReleaseHandle& release, uint32_t block, TvxBlockPatch& patch) {
  return ReadIndexBlock(transaction, access, ownerID, release, block, true, &patch);
}

void vxsrIndexEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseIndicesEngine::Kind()); }

void vxsrIndexEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseIndicesEngine::Kind());
  TvxBaseIndicesEngine::ClassRegistry().reset();
  TvxBaseIndexEngine::ClassRegistry().reset();
}
