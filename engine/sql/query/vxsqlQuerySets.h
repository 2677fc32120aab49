// Supporting sets and pools of query evaluation: the hash set of 64-bit
// record references with its slot pool (the record sets of full-text
// CONTAINS searches), the page-committing memory pool of the hash join, and
// the ORDER BY scope that maps result-column names to positions.
//
// Invariants:
// Q1. A reference is held at most once by a record-reference set; entries
//     live in 1024-slot blocks of its pool and are released only all at
//     once (Clear, destruction).
// Q2. A pool manager's items lie inside its one reservation, each
//     `ItemSize` bytes apart, and never move; the committed part grows by
//     whole chunks and never past the reservation.
// Q130. A pool manager's reservation outlives it only as one its thread
//     keeps for a later pool (at most KeptRegions of them, their committed
//     parts together at most KeptBytes; any other is given back): nothing
//     else reaches it while it is kept, a later pool of the thread takes a
//     kept one at least as large as its own reservation would be (its
//     committed part then counts as committed), and the thread's end gives
//     back what it keeps. Items of a taken reservation hold what earlier
//     items left there: their users write an item before they read it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vxllObjects.h"
#include "vxosStringList.h"

// One entry of a record-reference set.
struct TvxSqlRefNrEntry {
  uint32_t Low = 0;
  uint32_t High = 0;
  TvxSqlRefNrEntry* Next = nullptr;
};

// Slots for entries, taken from blocks of 1024 that are freed together.
class TvxSqlRefNrPool {
 public:
  static constexpr int32_t SlotsPerBlock = 1024;
  TvxSqlRefNrPool() = default;
  ~TvxSqlRefNrPool();
  TvxSqlRefNrPool(const TvxSqlRefNrPool&) = delete;
  TvxSqlRefNrPool& operator=(const TvxSqlRefNrPool&) = delete;
  TvxSqlRefNrEntry* Allocate();

 private:
  struct TBlock {
    TBlock* Previous;
    TvxSqlRefNrEntry Slots[SlotsPerBlock];
  };
  TBlock* head_ = nullptr;
  int32_t used_ = SlotsPerBlock;  // the first allocation makes a block
};

class TvxSqlRefNrSet : public TvxObject {
  VX_CLASS_INFO(TvxSqlRefNrSet, TvxObject)
 public:
  static constexpr uint32_t BucketCount = 16381;  // prime
  using TCallback = std::function<void(void* userData, uint64_t reference)>;

  TvxSqlRefNrSet();
  ~TvxSqlRefNrSet() override;
  TvxSqlRefNrSet(const TvxSqlRefNrSet&) = delete;
  TvxSqlRefNrSet& operator=(const TvxSqlRefNrSet&) = delete;

  void Add(uint64_t reference);  // Q1
  bool Contains(uint64_t reference) const;
  void AddAll(const TvxSqlRefNrSet& other);
  // removePresent: difference (drop what `other` holds); else intersection.
  void Filter(const TvxSqlRefNrSet& other, bool removePresent);
  // Buckets in order, each chain from its head.
  void ForEach(void* userData, const TCallback& callback) const;
  void Clear();
  int64_t Count() const { return count_; }

 private:
  TvxSqlRefNrEntry* heads_[BucketCount];
  std::unique_ptr<TvxSqlRefNrPool> pool_;
  int64_t count_ = 0;
};

// Items of one size from one reservation of address space, committed chunk
// by chunk; items are never freed one by one (Q2).
class TvxSqlPoolManager : public TvxObject {
  VX_CLASS_INFO(TvxSqlPoolManager, TvxObject)
 public:
  // Reserves itemCount items (nothing for 0). The chunk is the smallest
  // multiple of 4096 at least the item size; the item size then grows
  // until it divides the chunk.
  TvxSqlPoolManager(uint32_t itemSize, uint32_t itemCount);
  ~TvxSqlPoolManager() override;
  TvxSqlPoolManager(const TvxSqlPoolManager&) = delete;
  TvxSqlPoolManager& operator=(const TvxSqlPoolManager&) = delete;
  // The next item, or nil when nothing was reserved, the reservation is
  // used up, or a commit fails.
  void* Allocate();
  uint32_t GetItemSize() const { return itemSize_; }
  uint32_t GetChunkSize() const { return chunkSize_; }
  // Q130: reservations a thread keeps, and the committed bytes they may
  // hold together.
  static constexpr int32_t KeptRegions = 4;
  static constexpr size_t KeptBytes = size_t{16} << 20;
  // The reservations this thread keeps now (for tests).
  static int32_t KeptCount();

 private:
  uint32_t itemSize_;
  uint32_t chunkSize_ = 0;
  uint8_t* start_ = nullptr;
  uint8_t* committedEnd_ = nullptr;
  uint8_t* next_ = nullptr;
  uint8_t* reservedEnd_ = nullptr;
  uint32_t left_ = 0;  // items still to give
  // The whole reservation (a kept one may be larger than reservedEnd_
  // says) and the bytes of it ever committed.
  size_t regionBytes_ = 0;
  size_t regionCommitted_ = 0;
};

// Result-column names (ignoring case) with their positions.
class TvxSqlOrderByScope : public TvxObject {
  VX_CLASS_INFO(TvxSqlOrderByScope, TvxObject)
 public:
  TvxSqlOrderByScope();
  // A name already present keeps its first position.
  void Add(const std::string& name);
  void Clear();
  // The position, or -1 (raise: "Unknown column in ORDER BY clause:%s").
  int32_t IndexOfColumn(const std::string& name, bool raise) const;

 private:
  vxos::TStringList names_;
};
