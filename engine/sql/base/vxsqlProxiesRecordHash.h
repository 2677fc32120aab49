// The set of row combinations a multi-table join has produced: tuples of
// 64-bit record references, one per table taking part, so that a
// combination reached twice is emitted once.
//
// Invariants:
// H1. A tuple is stored at most once (tuples are equal when their sizes and
//     every reference are equal).
// H2. The bucket count is prime (the table below, or grown past its end by
//     2n + 1 / 2n + 3) and never shrinks; the entries stay at most four times
//     the bucket count on average.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vxllObjects.h"

class TvxSqlTableProxy;

struct TvxNRecordHashNode {
  TvxNRecordHashNode* Next = nullptr;
  std::vector<uint64_t> Tuple;  // owned
};

class TvxNRecordHash : public TvxObject {
  VX_CLASS_INFO(TvxNRecordHash, TvxObject)
 public:
  TvxNRecordHash();
  ~TvxNRecordHash() override;
  TvxNRecordHash(const TvxNRecordHash&) = delete;
  TvxNRecordHash& operator=(const TvxNRecordHash&) = delete;

  // True when added (the hash takes the tuple); false when an equal tuple
  // is present (the tuple stays with the caller).
  bool Add(std::vector<uint64_t>& tuple);
  // True with the bucket and node of an equal tuple.
  bool Find(const std::vector<uint64_t>& tuple, uint32_t& bucket, TvxNRecordHashNode*& node) const;
  bool Contains(const std::vector<uint64_t>& tuple) const {
    uint32_t b = 0;
    TvxNRecordHashNode* n = nullptr;
    return Find(tuple, b, n);
  }
  // Registers a table proxy whose current record reference is part of the
  // tuples of AddCurrent and ContainsCurrent (in registration order).
  void AddTable(TvxSqlTableProxy* table) { tables_.push_back(table); }
  // Adds the tuple of the registered tables' current references; false
  // when it was present.
  bool AddCurrent();
  bool ContainsCurrent() const;
  // Frees every entry; the bucket count stays.
  void Clear();
  int32_t Count() const { return count_; }
  uint32_t BucketCount() const { return static_cast<uint32_t>(buckets_.size()); }

  static uint32_t TupleHash(const std::vector<uint64_t>& tuple);

 private:
  void nrhGrow();
  std::vector<uint64_t> nrhCurrentTuple() const;
  std::vector<TvxNRecordHashNode*> buckets_;
  std::vector<TvxSqlTableProxy*> tables_;  // not owned
  int32_t count_ = 0;
  int32_t sizeIndex_;
};
