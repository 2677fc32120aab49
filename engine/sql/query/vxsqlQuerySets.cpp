// Record-reference sets and their slot pool, the page-committing pool of the hash join, the ORDER BY scope.
#include "vxsqlQuerySets.h"

#include <algorithm>
#include <cstring>

#include "vxllExceptions.h"
#include "vxllMemory.h"
#include "vxosVirtualMemory.h"

// ---- TvxSqlRefNrPool -----------------------------------------------------------------------

TvxSqlRefNrPool::~TvxSqlRefNrPool() {
  while (head_) {
    TBlock* previous = head_->Previous;
    vxFreeMem(head_);
    head_ = previous;
  }
}

TvxSqlRefNrEntry* TvxSqlRefNrPool::Allocate() {
  if (used_ >= SlotsPerBlock) {
    auto* block = static_cast<TBlock*>(vxGetMem(sizeof(TBlock)));
    block->Previous = head_;
    head_ = block;
    used_ = 0;
  }
  return &head_->Slots[used_++];
}

// ---- TvxSqlRefNrSet ------------------------------------------------------------------------

TvxSqlRefNrSet::TvxSqlRefNrSet() : pool_(std::make_unique<TvxSqlRefNrPool>()) {
  std::memset(heads_, 0, sizeof(heads_));
}

TvxSqlRefNrSet::~TvxSqlRefNrSet() = default;

void TvxSqlRefNrSet::Add(uint64_t reference) {
  if (Contains(reference)) return;  // Q1
  const uint32_t b = static_cast<uint32_t>(reference % BucketCount);
  TvxSqlRefNrEntry* e = pool_->Allocate();
  e->Low = static_cast<uint32_t>(reference);
  e->High = static_cast<uint32_t>(reference >> 32);
  e->Next = heads_[b];
  heads_[b] = e;
  ++count_;
}

bool TvxSqlRefNrSet::Contains(uint64_t reference) const {
  const uint32_t low = static_cast<uint32_t>(reference), high = static_cast<uint32_t>(reference >> 32);
  for (TvxSqlRefNrEntry* e = heads_[reference % BucketCount]; e; e = e->Next)
    if (e->Low == low && e->High == high) return true;
  return false;
}

void TvxSqlRefNrSet::AddAll(const TvxSqlRefNrSet& other) {
  other.ForEach(nullptr, [this](void*, uint64_t r) { Add(r); });
}

void TvxSqlRefNrSet::Filter(const TvxSqlRefNrSet& other, bool removePresent) {
  for (uint32_t b = 0; b < BucketCount; ++b) {
    TvxSqlRefNrEntry* kept = nullptr;  // the last kept entry of the chain
    for (TvxSqlRefNrEntry* e = heads_[b]; e;) {
      TvxSqlRefNrEntry* next = e->Next;
      const bool present = other.Contains((uint64_t{e->High} << 32) | e->Low);
      if (present == removePresent) {
        if (kept)
          kept->Next = next;
        else
          heads_[b] = next;
        --count_;  // the slot stays in the pool (Q1)
      } else {
        kept = e;
      }
      e = next;
    }
  }
}

void TvxSqlRefNrSet::ForEach(void* userData, const TCallback& callback) const {
  for (uint32_t b = 0; b < BucketCount; ++b)
    for (TvxSqlRefNrEntry* e = heads_[b]; e; e = e->Next) callback(userData, (uint64_t{e->High} << 32) | e->Low);
}

void TvxSqlRefNrSet::Clear() {
  pool_ = std::make_unique<TvxSqlRefNrPool>();
  std::memset(heads_, 0, sizeof(heads_));
  count_ = 0;
}

// ---- TvxSqlPoolManager ---------------------------------------------------------------------

namespace {
// Q130: the reservations the pools of this thread gave up, with the bytes
// committed in each (a hash join's pools of one statement meet them again
// in the next, their pages already in place).
struct TKeptRegion {
  uint8_t* Start = nullptr;
  size_t Bytes = 0;
  size_t Committed = 0;
};
struct TKeptRegions {
  TKeptRegion Regions[TvxSqlPoolManager::KeptRegions];
  ~TKeptRegions() {
    for (TKeptRegion& r : Regions)
      if (r.Start) vxos::ReleaseAddressSpace(r.Start, r.Bytes);
  }
  // The smallest kept reservation of at least `bytes`, taken out.
  bool Take(size_t bytes, TKeptRegion& out) {
    TKeptRegion* best = nullptr;
    for (TKeptRegion& r : Regions)
      if (r.Start && r.Bytes >= bytes && (!best || r.Bytes < best->Bytes)) best = &r;
    if (!best) return false;
    out = *best;
    *best = TKeptRegion{};
    return true;
  }
  // Keeps `region` where the bounds allow; false: the caller gives it back.
  bool Keep(const TKeptRegion& region) {
    size_t committed = region.Committed;
    TKeptRegion* free = nullptr;
    for (TKeptRegion& r : Regions) {
      if (!r.Start) {
        if (!free) free = &r;
      } else {
        committed += r.Committed;
      }
    }
    if (!free || committed > TvxSqlPoolManager::KeptBytes) return false;
    *free = region;
    return true;
  }
  int32_t Count() const {
    int32_t n = 0;
    for (const TKeptRegion& r : Regions) n += r.Start ? 1 : 0;
    return n;
  }
};
thread_local TKeptRegions keptRegions;

// The largest step by which a pool commits at once.
constexpr size_t CommitStep = size_t{1} << 20;
}  // namespace

TvxSqlPoolManager::TvxSqlPoolManager(uint32_t itemSize, uint32_t itemCount) : itemSize_(itemSize) {
  if (itemCount == 0 || itemSize == 0) return;
  chunkSize_ = 4096;
  while (chunkSize_ < itemSize_) chunkSize_ += 4096;
  while (chunkSize_ % itemSize_ != 0) ++itemSize_;
  // The reservation is rounded up to whole chunks so that the last items
  // get their chunk too; the count still bounds what Allocate gives.
  const uint64_t perChunk = chunkSize_ / itemSize_;
  const uint64_t bytes = (uint64_t{itemCount} + perChunk - 1) / perChunk * chunkSize_;
  if (bytes > SIZE_MAX / 2) return;
  TKeptRegion kept;
  if (keptRegions.Take(static_cast<size_t>(bytes), kept)) {
    // Q130: its committed pages serve as committed chunks (those of the
    // last whole chunk are committed again with it).
    start_ = kept.Start;
    regionBytes_ = kept.Bytes;
    regionCommitted_ = kept.Committed;
    const size_t committed = std::min(kept.Committed, static_cast<size_t>(bytes)) / chunkSize_ * chunkSize_;
    committedEnd_ = start_ + committed;
  } else {
    void* region = vxos::ReserveAddressSpace(static_cast<size_t>(bytes));
    if (!region) return;
    start_ = static_cast<uint8_t*>(region);
    regionBytes_ = static_cast<size_t>(bytes);
    committedEnd_ = start_;
  }
  next_ = start_;
  reservedEnd_ = start_ + bytes;
  left_ = itemCount;
}

TvxSqlPoolManager::~TvxSqlPoolManager() {
  if (!start_) return;
  const TKeptRegion region{start_, regionBytes_, regionCommitted_};
  if (!keptRegions.Keep(region)) vxos::ReleaseAddressSpace(start_, regionBytes_);  // Q130
}

int32_t TvxSqlPoolManager::KeptCount() { return keptRegions.Count(); }

void* TvxSqlPoolManager::Allocate() {
  if (!start_ || left_ == 0) return nullptr;
  if (next_ + itemSize_ > committedEnd_) {
    // Q2: whole chunks, never past the reservation; as many as were
    // committed before, up to a step, so that a large pool asks the
    // kernel a few times rather than once a chunk.
    const auto committed = static_cast<size_t>(committedEnd_ - start_);
    const auto left = static_cast<size_t>(reservedEnd_ - committedEnd_);
    size_t step = std::min(std::max(committed, size_t{chunkSize_}), CommitStep) / chunkSize_ * chunkSize_;
    step = std::min(std::max(step, size_t{chunkSize_}), left);
    if (step < chunkSize_ || !vxos::CommitPages(committedEnd_, step)) return nullptr;
    committedEnd_ += step;
    regionCommitted_ = std::max(regionCommitted_, static_cast<size_t>(committedEnd_ - start_));
  }
  void* item = next_;
  next_ += itemSize_;
  --left_;
  return item;
}

// ---- TvxSqlOrderByScope --------------------------------------------------------------------

TvxSqlOrderByScope::TvxSqlOrderByScope() {
  names_.SetSorted(true);
  names_.SetCaseSensitive(false);
}

void TvxSqlOrderByScope::Add(const std::string& name) {
  if (names_.IndexOf(name) >= 0) return;
  const intptr_t position = names_.Count();  // the number of names held before it
  names_.AddObject(name, reinterpret_cast<void*>(position));
}

void TvxSqlOrderByScope::Clear() {
  names_.Clear();
}

int32_t TvxSqlOrderByScope::IndexOfColumn(const std::string& name, bool raise) const {
  const int i = names_.IndexOf(name);
  if (i < 0) {
    if (raise) throw EvxBaseException::CreateMsgFmt("Unknown column in ORDER BY clause:%s", name.c_str());
    return -1;
  }
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(names_.GetObject(i)));
}
