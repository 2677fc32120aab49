// The set of row combinations a multi-table join has produced.
#include "vxsqlProxiesRecordHash.h"

#include "vxsqlProxiesTable.h"

namespace {
constexpr uint32_t BucketCounts[16] = {59,    127,   257,   521,    1049,   2099,   4201,    8419,
                                       16843, 33703, 67409, 134837, 269683, 539389, 1078787, 2157587};
constexpr int32_t StartIndex = 8;

uint32_t Fold(uint64_t r) { return static_cast<uint32_t>(r) ^ static_cast<uint32_t>(r >> 32); }
}  // namespace

TvxNRecordHash::TvxNRecordHash() : buckets_(BucketCounts[StartIndex], nullptr), sizeIndex_(StartIndex) {}

TvxNRecordHash::~TvxNRecordHash() { Clear(); }

uint32_t TvxNRecordHash::TupleHash(const std::vector<uint64_t>& tuple) {
  if (tuple.empty()) return 0;
  uint32_t h = Fold(tuple[0]);
  for (size_t i = 1; i < tuple.size(); ++i) h = Fold(tuple[i]) ^ (h << 1 | h >> 31);
  return h;
}

bool TvxNRecordHash::Find(const std::vector<uint64_t>& tuple, uint32_t& bucket, TvxNRecordHashNode*& node) const {
  bucket = TupleHash(tuple) % BucketCount();
  for (TvxNRecordHashNode* n = buckets_[bucket]; n; n = n->Next)
    if (n->Tuple == tuple) {  // H1: sizes and every reference
      node = n;
      return true;
    }
  node = nullptr;
  return false;
}

bool TvxNRecordHash::Add(std::vector<uint64_t>& tuple) {
  uint32_t bucket = 0;
  TvxNRecordHashNode* found = nullptr;
  if (Find(tuple, bucket, found)) return false;  // H1
  auto* node = new TvxNRecordHashNode;
  node->Tuple = std::move(tuple);
  node->Next = buckets_[bucket];
  buckets_[bucket] = node;
  ++count_;
  if (static_cast<uint64_t>(count_) > 4ull * BucketCount()) nrhGrow();  // H2
  return true;
}

std::vector<uint64_t> TvxNRecordHash::nrhCurrentTuple() const {
  std::vector<uint64_t> tuple;
  tuple.reserve(tables_.size());
  for (TvxSqlTableProxy* t : tables_) tuple.push_back(t->GetRefNr());
  return tuple;
}

bool TvxNRecordHash::AddCurrent() {
  std::vector<uint64_t> tuple = nrhCurrentTuple();
  return Add(tuple);
}

bool TvxNRecordHash::ContainsCurrent() const { return Contains(nrhCurrentTuple()); }

void TvxNRecordHash::nrhGrow() {
  uint64_t n;
  if (sizeIndex_ < 15) {
    n = BucketCounts[++sizeIndex_];
  } else {
    n = 2ull * BucketCount() + 1;
    if (n % 3 == 0) n += 2;
  }
  std::vector<TvxNRecordHashNode*> fresh(static_cast<size_t>(n), nullptr);
  for (TvxNRecordHashNode* head : buckets_) {
    while (head) {
      TvxNRecordHashNode* next = head->Next;
      const uint32_t b = TupleHash(head->Tuple) % static_cast<uint32_t>(n);
      head->Next = fresh[b];
      fresh[b] = head;
      head = next;
    }
  }
  buckets_.swap(fresh);
}

void TvxNRecordHash::Clear() {
  for (TvxNRecordHashNode*& head : buckets_) {
    while (head) {
      TvxNRecordHashNode* next = head->Next;
      delete head;
      head = next;
    }
  }
  count_ = 0;
}
