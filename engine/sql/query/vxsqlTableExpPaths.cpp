// SELECT evaluation paths: the plain path (rows, DISTINCT, TOP), the
// aggregate-only path and the sorted grouping path; the join result and
// the set operations UNION, EXCEPT and INTERSECT.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "vxllMemory.h"
#include "vxllScratch.h"
#include "vxllSync.h"
#include "vxllUtils.h"
#include "vxosClock.h"
#include "vxsdConst.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsdKeyEngineComp.h"
#include "vxsqlAggregates.h"
#include "vxsqlBaseScript.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExp.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlCondition.h"
#include "vxsqlJoinKeys.h"
#include "vxsqlLikePattern.h"
#include "vxsqlLiterals.h"
#include "vxsqlNativeComparers.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesFieldDefs.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlRowBuilder.h"
#include "vxsqlSimpleFunc.h"
#include "vxsqlTableExp.h"
#include "vxsqlTableExpHelpers.h"
#include "vxsrServerBaseCursor.h"
#include "vxsrTimeoutHandling.h"

using namespace vxsqlq;

size_t vxSqlQueryMemoryLimit = size_t{128} << 20;

namespace {


// Entries of a trivially copyable type one after the other, in a block of
// the engine's allocator grown by reallocation: a large block is remapped,
// not copied, and its fresh pages come a huge page at a time. For the
// arrays that grow by an entry or a record per row (a vector would copy
// everything at each doubling and fault each fresh page in alone).
template <class T>
class TRowArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  TRowArray() = default;
  ~TRowArray() { vxFreeMem(data_); }
  TRowArray(const TRowArray&) = delete;
  TRowArray& operator=(const TRowArray&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  void push_back(const T& value) {
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_++] = value;
  }
  // `n` more entries, their contents undefined: answers the first.
  T* Extend(size_t n) {
    if (size_ + n > capacity_) Grow(size_ + n);
    T* first = data_ + size_;
    size_ += n;
    return first;
  }
  // Empties the array and gives its block back.
  void Release() {
    vxFreeMem(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  void swap(TRowArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  // A failed reallocation raises and leaves the array as it was.
  void Grow(size_t need) {
    const size_t capacity = std::max({need, capacity_ * 2, 4096 / sizeof(T)});
    data_ = static_cast<T*>(vxReallocMem(data_, capacity * sizeof(T)));
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

// Byte images of one length, numbered in the order they were added and
// found through an open-addressing table of their numbers, at most half
// full (the group keys of the grouped rows, the record images of the
// distinct pre-filter).
class TImageTable {
 public:
  explicit TImageTable(size_t length) : length_(length) {}

  // The hash of an image of this table's length, eight bytes at a time.
  uint64_t Hash(const uint8_t* image) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ length_;
    size_t i = 0;
    for (; i + 8 <= length_; i += 8) {
      uint64_t w;
      std::memcpy(&w, image + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    if (i < length_) {
      uint64_t w = 0;
      std::memcpy(&w, image + i, length_ - i);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    }
    return h ^ (h >> 29);
  }
  // The number of the image equal to `image`, -1 when none.
  int32_t Find(uint64_t hash, const uint8_t* image) const {
    if (slots_.empty()) return -1;
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      const int32_t n = slots_[i];
      if (n < 0) return -1;
      if (hashes_[static_cast<size_t>(n)] == hash &&
          std::memcmp(images_.data() + static_cast<size_t>(n) * length_, image, length_) == 0)
        return n;
    }
  }
  // Adds `image` (not in the table) and answers its number.
  int32_t Add(uint64_t hash, const uint8_t* image) {
    const auto n = static_cast<int32_t>(hashes_.size());
    hashes_.push_back(hash);
    images_.insert(images_.end(), image, image + length_);
    if (hashes_.size() * 2 > slots_.size()) {
      slots_.assign(std::max<size_t>(64, slots_.size() * 2), -1);
      for (size_t k = 0; k < hashes_.size(); ++k) Place(static_cast<int32_t>(k));
    } else {
      Place(n);
    }
    return n;
  }
  void Release() {
    std::vector<int32_t>().swap(slots_);
    std::vector<uint64_t>().swap(hashes_);
    std::vector<uint8_t>().swap(images_);
  }

 private:
  void Place(int32_t n) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(hashes_[static_cast<size_t>(n)]) & mask;
    while (slots_[i] >= 0) i = (i + 1) & mask;
    slots_[i] = n;
  }

  size_t length_;
  std::vector<uint8_t> images_;   // image n at n * length_
  std::vector<uint64_t> hashes_;  // per image: its hash
  std::vector<int32_t> slots_;    // image numbers, -1 for a free slot
};

bool HasFieldOf(TvxSqlTableProxy* t, bool (*test)(uint8_t type)) {
  for (int32_t i = 0; i < t->stpGetFieldCount(); ++i)
    if (test(t->stpGetField(i)->sfpGetRealType())) return true;
  return false;
}
bool IsBlobOrAutoInc(uint8_t type) {
  return type == vxtAutoInc || vxIsBlobFieldType(static_cast<TvxFieldType>(type));
}
bool IsBlob(uint8_t type) { return vxIsBlobFieldType(static_cast<TvxFieldType>(type)); }

// An order with NO NULLS or NULLS ONLY: its order index leaves rows out, so
// the result is ordered through that index rather than sorted in memory.
bool OrderFiltersRows(TvxSqlOrderList* order) {
  for (int32_t i = 0; order && i < order->snlGetCount(); ++i) {
    const uint8_t nulls = order->GetOrderItem(i)->NullOrder;
    if (nulls == nbFilterNull || nulls == nbFilterNonNull) return true;
  }
  return false;
}

// The rows bound for the grouping intermediate, held in memory and chained
// per group instead of written and sorted one by one. The group key is the
// group fields' integer values with their NULL marks (two NULLs form one
// group, as in the sorted scan). Only the first row of each group goes into
// the intermediate, whose index then gives the groups' order; the scan
// feeds each group's rows from memory in the order they were built. Past
// the memory limit every row held goes into the intermediate and the
// table path goes on.
class TGroupMemory {
 public:
  TGroupMemory(TvxSqlTableProxy* inter, int32_t groupFields, TvxSqlContext* context)
      : inter_(inter), g_(groupFields), context_(context),
        length_(static_cast<size_t>(inter->GetRecordLength())), values_(static_cast<size_t>(groupFields)),
        groups_(static_cast<size_t>(groupFields) * 9) {
    for (int32_t k = 0; k < groupFields; ++k)
      fields_.push_back(dynamic_cast<TvxSqlTableFieldProxy*>(inter->stpGetField(k)));
  }

  // Usable when every group field holds an integer (no AUTOINC, whose
  // value the table assigns) and no field is a BLOB (kept outside the
  // record) or AUTOINC.
  static bool Usable(TvxSqlTableProxy* inter, int32_t groupFields) {
    for (int32_t k = 0; k < groupFields; ++k) {
      const uint8_t t = inter->stpGetField(k)->sfpGetRealType();
      if (t < vxtByte || t > vxtInt64) return false;
    }
    return !HasFieldOf(inter, IsBlobOrAutoInc);
  }

  bool Spilled() const { return spilled_; }

  // The builder's write filter: takes the record built in the
  // intermediate's buffer; true (insert it) once spilled.
  bool Take() {
    if (spilled_) return true;
    if (images_.size() + length_ > vxSqlQueryMemoryLimit) {
      Spill();
      return true;
    }
    MakeKey();
    const int32_t row = static_cast<int32_t>(next_.size());
    std::memcpy(images_.Extend(length_), inter_->GetRecordBuffer(), length_);
    next_.push_back(-1);
    const uint64_t hash = groups_.Hash(Key());
    const int32_t found = groups_.Find(hash, Key());
    if (found < 0) {
      groupOf_.push_back(static_cast<int32_t>(first_.size()));
      groups_.Add(hash, Key());
      first_.push_back(row);
      last_.push_back(row);
      count_.push_back(1);
    } else {
      groupOf_.push_back(found);
      next_[static_cast<size_t>(last_[static_cast<size_t>(found)])] = row;
      last_[static_cast<size_t>(found)] = row;
      ++count_[static_cast<size_t>(found)];
    }
    return false;
  }

  // One row per group into the intermediate (inside its bulk insert).
  void InsertFirstRows() {
    if (spilled_) return;
    for (int32_t row : first_) {
      Load(row);
      inter_->InsertRecord(false);
    }
  }

  // The group of the intermediate's current record, -1 when none.
  int32_t Find() {
    MakeKey();
    return groups_.Find(groups_.Hash(Key()), Key());
  }

  // Each row of the group in the intermediate's buffer, then `step` (told
  // whether the row is the group's first).
  void Feed(int32_t group, const std::function<void(bool)>& step) {
    if (!arranged_ && !spilled_) Arrange();
    if (arranged_) {
      // The group's rows lie next to each other, in the order they came.
      const int32_t begin = start_[static_cast<size_t>(group)];
      const int32_t end = begin + count_[static_cast<size_t>(group)];
      for (int32_t row = begin; row < end; ++row) {
        Load(row);
        step(row == begin);
      }
      return;
    }
    for (int32_t row = first_[static_cast<size_t>(group)]; row >= 0; row = next_[static_cast<size_t>(row)]) {
      Load(row);
      step(row == first_[static_cast<size_t>(group)]);
    }
  }

 private:
  void MakeKey() {
    key_.clear();
    for (int32_t k = 0; k < g_; ++k) {
      // The integer read in place where the field's type allows, else
      // through its value.
      int64_t n;
      bool null;
      TvxSqlTableFieldProxy* field = fields_[static_cast<size_t>(k)];
      if (field == nullptr || field->sfpIsBlob() || !vxSqlReadIntegerField(field, n, null)) {
        TvxVariant& v = values_[static_cast<size_t>(k)];
        inter_->stpGetField(k)->GetValue(context_, v);
        null = v.IsNull() || v.IsEmpty();
        n = null ? 0 : v.AsInt64();
      }
      key_.push_back(null ? '\0' : '\1');
      key_.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
  }
  void Load(int32_t row) {
    std::memcpy(inter_->GetRecordBuffer(), images_.data() + static_cast<size_t>(row) * length_, length_);
  }
  // The groups' keys all have the same length (nine bytes per group
  // field); the group numbers are the numbers of their keys in groups_.
  const uint8_t* Key() const { return reinterpret_cast<const uint8_t*>(key_.data()); }
  // Copies the images group by group (each group's rows in their order), so
  // that feeding a group reads its rows one after the other instead of
  // following the chain across all rows; only when the copy stays within
  // the memory limit, else the chain is followed.
  void Arrange() {
    if (images_.size() * 2 > vxSqlQueryMemoryLimit) return;
    start_.resize(count_.size());
    int32_t at = 0;
    for (size_t group = 0; group < count_.size(); ++group) {
      start_[group] = at;
      at += count_[group];
    }
    std::vector<int32_t> cursor(start_);
    TRowArray<uint8_t> arranged;
    uint8_t* to = arranged.Extend(images_.size());  // every byte is written below
    for (size_t row = 0; row < groupOf_.size(); ++row) {
      const int32_t at = cursor[static_cast<size_t>(groupOf_[row])]++;
      std::memcpy(to + static_cast<size_t>(at) * length_, images_.data() + row * length_, length_);
    }
    images_.swap(arranged);
    arranged_ = true;
  }
  void Spill() {
    const std::vector<uint8_t> current(inter_->GetRecordBuffer(), inter_->GetRecordBuffer() + length_);
    for (int32_t row = 0; row < static_cast<int32_t>(next_.size()); ++row) {
      Load(row);
      inter_->InsertRecord(false);
    }
    std::copy(current.begin(), current.end(), inter_->GetRecordBuffer());
    spilled_ = true;
    images_.Release();
    next_.Release();
    std::vector<int32_t>().swap(first_);
    std::vector<int32_t>().swap(last_);
    std::vector<int32_t>().swap(count_);
    groupOf_.Release();
    groups_.Release();
  }

  TvxSqlTableProxy* inter_;
  int32_t g_;
  TvxSqlContext* context_;
  size_t length_;
  std::vector<TvxVariant> values_;
  std::vector<TvxSqlTableFieldProxy*> fields_;  // the group fields, nil where not a table's field
  std::string key_;
  TRowArray<uint8_t> images_;
  TRowArray<int32_t> next_;      // per row: the next row of its group, -1 for none
  TRowArray<int32_t> groupOf_;   // per row: its group
  std::vector<int32_t> first_, last_;
  std::vector<int32_t> count_, start_;  // rows per group, arranged starts
  TImageTable groups_;  // the groups' keys
  bool spilled_ = false;
  bool arranged_ = false;
};

// NULLs of an ORDER BY item sort last (else first), whatever the direction.
bool NullsLast(const TvxSqlOrderItem* item) {
  return item->NullOrder == vxnoNullsLast || (item->NullOrder == vxnoNullsAsAscend && item->Desc);
}

int CompareKey(const TvxVariant& a, const TvxVariant& b, TvxSqlOrderItem* item) {
  const bool na = a.IsNull() || a.IsEmpty(), nb = b.IsNull() || b.IsEmpty();
  if (na || nb) {
    if (na && nb) return 0;
    const bool nullsLast = NullsLast(item);
    return na ? (nullsLast ? 1 : -1) : (nullsLast ? -1 : 1);
  }
  int r;
  if (item->IgnoreCase && a.IsString() && b.IsString()) {
    const std::u16string x = vxSqlWideUpperCase(a.AsOleStr(), nullptr),
                         y = vxSqlWideUpperCase(b.AsOleStr(), nullptr);
    r = x < y ? -1 : (x == y ? 0 : 1);
  } else {
    const uint8_t c = CompareVariantsFast(a, b, 0, 0);
    r = c == vxcfLess ? -1 : (c == vxcfEqual ? 0 : 1);
  }
  return item->Desc ? -r : r;
}

// Record images one after the other, in a block of the engine's
// allocator grown by reallocation (a large block is remapped, not copied).
class TRecordImages {
 public:
  explicit TRecordImages(size_t length) : length_(length) {}
  ~TRecordImages() { vxFreeMem(data_); }
  TRecordImages(const TRecordImages&) = delete;
  TRecordImages& operator=(const TRecordImages&) = delete;

  size_t Bytes() const { return used_; }
  void Append(const uint8_t* record) {
    if (used_ + length_ > capacity_) {
      const size_t capacity = std::max(capacity_ * 2, length_ * 1024);
      data_ = static_cast<uint8_t*>(vxReallocMem(data_, capacity));
      capacity_ = capacity;
    }
    std::memcpy(data_ + used_, record, length_);
    used_ += length_;
  }
  const uint8_t* Row(size_t row) const { return data_ + row * length_; }
  void Clear() {
    vxFreeMem(data_);
    data_ = nullptr;
    used_ = capacity_ = 0;
  }

 private:
  size_t length_;
  uint8_t* data_ = nullptr;
  size_t used_ = 0, capacity_ = 0;
};

// A row's order word and number, as the radix sort moves them (12 bytes).
struct __attribute__((packed)) TWordEntry {
  uint64_t Word;
  uint32_t Row;
};

// Rows of a sorted order whose images are fetched ahead of their load.
constexpr size_t kLoadAhead = 8;

// Up to this many rows the native packed sort sorts its words with their
// row numbers below them (the radix sort over word entries takes more rows).
constexpr size_t kRowsSortedAsIntegers = 512;

// Words whose differing bits span at most this many bits are sorted, from
// this many rows on, by the small radix sort (SortSmallByBits); others
// (and fewer rows, where a comparison sort is a few insertions) by
// comparison.
constexpr int kSmallRadixBits = 27;
constexpr size_t kSmallRadixFromRows = 16;

// One to three stable counting passes over `n` entries, by the digits of
// `width` bits from bit `shift` up, least significant first (SortSmallByBits).
template <int Passes>
void SortSmallPasses(uint64_t* entries, size_t n, int shift, int width, uint64_t* spare) {
  const size_t buckets = size_t{1} << width;
  const uint64_t mask = buckets - 1;
  uint16_t counts[Passes][512];  // n <= 512 fits a count
  for (int p = 0; p < Passes; ++p) std::memset(counts[p], 0, buckets * sizeof(uint16_t));
  for (size_t i = 0; i < n; ++i) {
    const uint64_t w = entries[i] >> shift;
    for (int p = 0; p < Passes; ++p) ++counts[p][(w >> (p * width)) & mask];
  }
  uint64_t* from = entries;
  uint64_t* to = spare;
  for (int p = 0; p < Passes; ++p) {
    uint16_t* count = counts[p];
    const int at = shift + p * width;
    if (count[(from[0] >> at) & mask] == n) continue;  // one digit: no pass
    uint16_t start = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const uint16_t k = count[b];
      count[b] = start;
      start = static_cast<uint16_t>(start + k);
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t e = from[i];
      to[count[(e >> at) & mask]++] = e;
    }
    std::swap(from, to);
  }
  if (from != entries) std::memcpy(entries, from, n * sizeof(uint64_t));
}

// Sorts `n` (at most kRowsSortedAsIntegers) entries stably by their bits
// [shift, shift + bits): a radix sort, least significant digit first, in
// one to three digits no wider than the count makes worth while (4 to 9
// bits: few buckets to add up for few rows), through `spare` (room for n
// entries); entries whose sorted bits are equal keep their order. False
// (nothing done) when three such digits cannot hold the bits.
bool SortSmallByBits(uint64_t* entries, size_t n, int shift, int bits, uint64_t* spare) {
  const int widest = std::clamp(static_cast<int>(std::bit_width(n)), 4, 9);
  const int passes = (bits + widest - 1) / widest;
  if (passes > 3) return false;
  const int width = (bits + passes - 1) / passes;
  switch (passes) {
    case 1: SortSmallPasses<1>(entries, n, shift, width, spare); break;
    case 2: SortSmallPasses<2>(entries, n, shift, width, spare); break;
    default: SortSmallPasses<3>(entries, n, shift, width, spare); break;
  }
  return true;
}

// The order of the result's index "OrderByIndex", added to a dictionary.
using TOrderIndex = std::function<TvxIndexDescriptor*(TvxDataDictionary&)>;

// The rows of a result in ORDER BY order, held as row numbers with what
// orders them, sorted once every row is in; each row's record image is
// kept too, within the memory limit and when asked (no BLOB fields: their
// data lives outside the record), so that the rows can be written in
// order without positioning on each. Equal keys keep the order the rows
// were added in.
//
// The rows come in the order the result's own index over the ORDER BY
// items would give them (the table path past the memory limit, and an
// index of the table delivering the order, compare the same way): while
// every item orders an integer field, its values are read in place and
// sorted as native integers; otherwise each row's key of that index is
// built once, with its order word (the key's leading integers, the first
// characters of a text compared by its bytes, the first bytes of a
// collated text's sort key), and the keys are sorted by their words and
// compared by the key engine only where the words are equal. Only a key
// the engine cannot build (a large object) is ordered by its values.
class TOrderedRows {
 public:
  TOrderedRows(TvxSqlContext* context, TvxSqlTableProxy* table,
               std::vector<std::pair<TvxSqlOrderItem*, int32_t>> keys, bool keepImages, const TOrderIndex& orderIndex)
      : context_(context), table_(table), keys_(std::move(keys)), n_(keys_.size()),
        length_(static_cast<size_t>(table->GetRecordLength())), keepImages_(keepImages), images_(length_) {
    for (const auto& k : keys_) {
      auto* f = dynamic_cast<TvxSqlTableFieldProxy*>(table_->stpGetField(k.second));
      fields_.push_back(f);
      if (!f || f->sfpIsBlob() || !vxSqlConstantComparerServes(f->sfpGetFieldType())) native_ = false;
    }
    if (native_) {
      // Where each key stands in the result's records, taken once: Add
      // reads the values from the record in place.
      for (TvxSqlTableFieldProxy* f : fields_) nativeKeys_.push_back({TvxSqlFieldSpot(f), f->sfpGetFieldType()});
      return;
    }
    TvxDataDictionary* own = table_->stpGetCursor() ? table_->stpGetCursor()->GetDataDictionary() : nullptr;
    if (!own) return;
    dictionary_ = std::make_unique<TvxDataDictionary>();
    dictionary_->Assign(*own);
    TvxIndexDescriptor* index = orderIndex(*dictionary_);
    try {
      keyEngine_.reset(TvxBaseKeyEngine::CreateFor(index->GetKeyDescriptor()));
    } catch (const EvxBaseException&) {
      return;  // a key field that cannot be keyed: ordered by the values
    }
    words_ = std::make_unique<TvxKeyOrderWords>(keyEngine_.get(), true);
    keyLength_ = static_cast<size_t>(keyEngine_->GetKeyLength());
  }

  // One more row stays within the memory limit.
  bool Fits() const {
    return keepImages_ && images_.Bytes() + keyBytes_.size() + length_ + keyLength_ <= vxSqlQueryMemoryLimit;
  }
  uint32_t Count() const { return count_; }

  // The table's current record (its reference, 0 for one not stored:
  // then its image is kept).
  void Add(uint64_t ref) {
    ++count_;
    if (ref != 0) refs_.push_back(ref);
    if (keyEngine_) {
      uint8_t* key = keyBytes_.Extend(keyLength_);
      const int32_t code = keyEngine_->BuildKey(table_->GetRecordBuffer(), key, 0, true);
      if (code != 0) throw EvxBaseKeyEngineException::CreateCode(code);
      orderWords_.push_back(words_->Word(key));
    } else if (native_) {
      // As vxSqlReadIntegerField reads them (a record without a buffer has
      // only NULLs).
      const uint8_t* record = table_->GetRecordBuffer();
      int64_t* ints = ints_.Extend(n_);
      uint8_t* nulls = nulls_.Extend(n_);
      for (size_t key = 0; key < n_; ++key) {
        const TNativeKey& k = nativeKeys_[key];
        const bool isNull = record == nullptr || (record[k.Spot.NullByte] & k.Spot.NullMask) != 0;
        ints[key] = isNull ? 0 : vxSqlIntegerFieldValue(k.Type, record + k.Spot.Offset);
        nulls[key] = isNull ? 1 : 0;
      }
    } else {
      for (size_t key = 0; key < n_; ++key) {
        table_->stpGetField(keys_[key].second)->GetValue(context_, v_);
        values_.push_back(v_);
      }
    }
    if (keepImages_) {
      if (images_.Bytes() + length_ > vxSqlQueryMemoryLimit && refs_.size() == count_) {
        keepImages_ = false;
        images_.Clear();
      } else {
        images_.Append(table_->GetRecordBuffer());
      }
    }
  }

  std::vector<uint32_t> Sort() const {
    std::vector<uint32_t> order(count_);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    if (keyEngine_) {
      SortKeys(order);
    } else if (native_ && SortPacked(order)) {
    } else if (native_ && n_ >= 1 && n_ <= 4) {
      switch (n_) {
        case 1: SortNative<1>(order); break;
        case 2: SortNative<2>(order); break;
        case 3: SortNative<3>(order); break;
        default: SortNative<4>(order); break;
      }
    } else if (native_) {
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        for (size_t i = 0; i < n_; ++i) {
          const size_t x = a * n_ + i, y = b * n_ + i;
          int c;
          if (nulls_[x] || nulls_[y]) {
            if (nulls_[x] && nulls_[y]) continue;
            const bool nullsLast = NullsLast(keys_[i].first);
            c = nulls_[x] ? (nullsLast ? 1 : -1) : (nullsLast ? -1 : 1);
          } else {
            c = ints_[x] < ints_[y] ? -1 : (ints_[x] == ints_[y] ? 0 : 1);
            if (keys_[i].first->Desc) c = -c;
          }
          if (c != 0) return c < 0;
        }
        return a < b;
      });
    } else {
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        for (size_t i = 0; i < n_; ++i) {
          const int c = CompareKey(values_[a * n_ + i], values_[b * n_ + i], keys_[i].first);
          if (c != 0) return c < 0;
        }
        return a < b;
      });
    }
    return order;
  }

  // The native sort where the keys' values fit one 64-bit word together:
  // each key's value as its distance from the key's smallest value (from
  // its largest when descending), one more code for NULLs first or last
  // where there are any, packed in ORDER BY order from the word's top;
  // sorted by the stable radix sort over the bits in which the words
  // differ. False (nothing done) when the codes need more than 64 bits.
  bool SortPacked(std::vector<uint32_t>& order) const {
    struct TRange {
      int64_t Min = INT64_MAX, Max = INT64_MIN;
      bool Nulls = false;
      int Shift = 0;
    };
    std::vector<TRange> ranges(n_);
    const size_t count = order.size();
    for (size_t row = 0; row < count; ++row)
      for (size_t i = 0; i < n_; ++i) {
        TRange& r = ranges[i];
        const size_t x = row * n_ + i;
        if (nulls_[x]) {
          r.Nulls = true;
        } else {
          r.Min = std::min(r.Min, ints_[x]);
          r.Max = std::max(r.Max, ints_[x]);
        }
      }
    int used = 0;
    for (size_t i = n_; i-- > 0;) {
      TRange& r = ranges[i];
      const uint64_t span = r.Min <= r.Max ? static_cast<uint64_t>(r.Max) - static_cast<uint64_t>(r.Min) : 0;
      if (r.Nulls && span == UINT64_MAX) return false;
      const uint64_t codes = span + (r.Nulls ? 1 : 0);  // the largest code
      const int bits = codes == 0 ? 0 : 64 - __builtin_clzll(codes);
      r.Shift = used;
      used += bits;
      if (used > 64) return false;
    }
    if (count < 2) return true;
    const auto wordOf = [&](size_t row) {
      uint64_t word = 0;
      for (size_t i = 0; i < n_; ++i) {
        const TRange& r = ranges[i];
        const TvxSqlOrderItem* item = keys_[i].first;
        const size_t x = row * n_ + i;
        const bool last = NullsLast(item);
        uint64_t code;
        if (nulls_[x]) {
          code = last ? static_cast<uint64_t>(r.Max) - static_cast<uint64_t>(r.Min) + 1 : 0;
          if (r.Min > r.Max) code = 0;  // only NULLs
        } else {
          code = item->Desc ? static_cast<uint64_t>(r.Max) - static_cast<uint64_t>(ints_[x])
                            : static_cast<uint64_t>(ints_[x]) - static_cast<uint64_t>(r.Min);
          if (r.Nulls && !last) ++code;
        }
        if (code != 0) word |= code << r.Shift;  // a key of one code takes no bits
      }
      return word;
    };
    // A few rows whose codes leave room for their numbers below them: each
    // word with its row's number. Words that differ in a few bits only are
    // sorted by those bits, stably, by the small radix sort; others as
    // plain integers (the row numbers below keep equal codes in the rows'
    // order, as the radix sorts keep it). At this size the radix sort over
    // word entries costs more in passes over its buckets.
    const int rowBits = static_cast<int>(std::bit_width(count - 1));
    if (count <= kRowsSortedAsIntegers && used + rowBits <= 64) {
      vxCheckTimeout();
      TvxScratch<uint64_t, kRowsSortedAsIntegers> keys(count);
      uint64_t* k = keys.Data();
      uint64_t first = 0, differ = 0;
      for (size_t row = 0; row < count; ++row) {
        const uint64_t word = wordOf(row);
        if (row == 0) first = word;
        differ |= word ^ first;
        k[row] = (word << rowBits) | row;
      }
      if (differ == 0) return true;  // one code: the rows' order
      const int low = std::countr_zero(differ), bits = static_cast<int>(std::bit_width(differ)) - low;
      TvxScratch<uint64_t, kRowsSortedAsIntegers> spare(count);
      if (count < kSmallRadixFromRows || bits > kSmallRadixBits ||
          !SortSmallByBits(k, count, rowBits + low, bits, spare.Data()))
        std::sort(k, k + count);
      const uint64_t rowMask = (uint64_t{1} << rowBits) - 1;
      for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(k[i] & rowMask);
      return true;
    }
    TvxScratch<TWordEntry, 1> entries(count), spare(count);
    for (size_t row = 0; row < count; ++row) entries.Data()[row] = {wordOf(row), static_cast<uint32_t>(row)};
    vxSortByOrderWord(entries.Data(), count, spare.Data(), [] { vxCheckTimeout(); });
    for (size_t i = 0; i < count; ++i) order[i] = entries.Data()[i].Row;
    return true;
  }

  // The keys' sort: a stable radix sort over the order words, then each
  // run of equal words (unless the words hold the whole key) stably by
  // the key engine's comparison.
  void SortKeys(std::vector<uint32_t>& order) const {
    const size_t count = order.size();
    TvxScratch<TWordEntry, 1> entries(count), spare(count);
    TWordEntry* e = entries.Data();
    for (uint32_t row = 0; row < count; ++row) e[row] = {orderWords_[row], row};
    vxSortByOrderWord(entries.Data(), count, spare.Data(), [] { vxCheckTimeout(); });
    if (!words_->Complete()) {
      const auto before = [this](const TWordEntry& a, const TWordEntry& b) {
        return keyEngine_->CompareKeysFull(keyBytes_.data() + a.Row * keyLength_,
                                           keyBytes_.data() + b.Row * keyLength_) < 0;
      };
      for (size_t lo = 0; lo < count;) {
        size_t hi = lo + 1;
        while (hi < count && e[hi].Word == e[lo].Word) ++hi;
        if (hi - lo > 1) std::stable_sort(e + lo, e + hi, before);
        lo = hi;
      }
    }
    for (size_t i = 0; i < count; ++i) order[i] = e[i].Row;
  }

  // The native sort of up to N integer keys: each row's keys copied next to
  // its number as unsigned words that compare as the ORDER BY asks (the
  // sign bit flipped, all bits inverted for DESC) and a NULL rank per key
  // (NULLs first or last whatever the direction), sorted by a stable radix
  // sort over the words' bytes and the ranks, least significant first; a
  // byte in which all entries agree takes no pass. Equal keys keep the
  // order the rows came in.
  template <size_t N>
  void SortNative(std::vector<uint32_t>& order) const {
    struct TEntry {
      uint64_t Key[N];
      uint8_t Rank[N];
      uint32_t Row;
    };
    std::vector<TEntry> entries(order.size());
    uint8_t nullRank[N];
    bool desc[N];
    for (size_t i = 0; i < N; ++i) {
      nullRank[i] = NullsLast(keys_[i].first) ? 2 : 0;
      desc[i] = keys_[i].first->Desc != 0;
    }
    // The digits, least significant first: per key its eight word bytes, then its rank.
    constexpr size_t kDigits = N * 9;
    auto digit = [](const TEntry& e, size_t d) -> uint8_t {
      const size_t key = N - 1 - d / 9, part = d % 9;
      return part < 8 ? static_cast<uint8_t>(e.Key[key] >> (8 * part)) : e.Rank[key];
    };
    std::vector<std::array<uint32_t, 256>> counts(kDigits);
    for (auto& c : counts) c.fill(0);
    for (uint32_t row = 0; row < entries.size(); ++row) {
      TEntry& e = entries[row];
      e.Row = row;
      for (size_t i = 0; i < N; ++i) {
        const size_t x = row * N + i;
        if (nulls_[x]) {
          e.Rank[i] = nullRank[i];
          e.Key[i] = 0;
        } else {
          e.Rank[i] = 1;
          const uint64_t k = static_cast<uint64_t>(ints_[x]) ^ (uint64_t{1} << 63);
          e.Key[i] = desc[i] ? ~k : k;
        }
      }
      for (size_t d = 0; d < kDigits; ++d) ++counts[d][digit(e, d)];
    }
    if (entries.size() > 1) {
      std::vector<TEntry> spare(entries.size());
      for (size_t d = 0; d < kDigits; ++d) {
        auto& count = counts[d];
        if (count[digit(entries[0], d)] == entries.size()) continue;
        uint32_t start = 0;
        for (uint32_t& c : count) {
          const uint32_t k = c;
          c = start;
          start += k;
        }
        for (const TEntry& e : entries) spare[count[digit(e, d)]++] = e;
        entries.swap(spare);
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].Row;
  }

  // Row `row` into the table's record buffer: from its image, else by
  // positioning on its reference; false when it cannot be read.
  bool Load(uint32_t row) {
    if (keepImages_) {
      std::memcpy(table_->GetRecordBuffer(), images_.Row(row), length_);
      return true;
    }
    return table_->GotoRefNr(refs_[row]);
  }
  // Row `row` will be loaded soon: its image is fetched meanwhile (the
  // rows are read in their sorted order, scattered over the images).
  void Prefetch(uint32_t row) const {
    if (keepImages_) __builtin_prefetch(images_.Row(row));
  }

 private:
  TvxSqlContext* context_;
  TvxSqlTableProxy* table_;
  std::vector<std::pair<TvxSqlOrderItem*, int32_t>> keys_;
  size_t n_;
  size_t length_;
  bool keepImages_;
  bool native_ = true;
  TvxVariant v_;
  std::vector<TvxSqlTableFieldProxy*> fields_;  // the key fields, nil where not a table's field
  // The native keys' places in the record and their field types.
  struct TNativeKey {
    TvxSqlFieldSpot Spot;
    uint8_t Type;
  };
  std::vector<TNativeKey> nativeKeys_;
  // The keys of the result's order index: the dictionary holding it, its
  // key engine and order words, each row's key and word.
  std::unique_ptr<TvxDataDictionary> dictionary_;
  std::unique_ptr<TvxBaseKeyEngine> keyEngine_;
  std::unique_ptr<TvxKeyOrderWords> words_;
  size_t keyLength_ = 0;
  TRowArray<uint8_t> keyBytes_;
  TRowArray<uint64_t> orderWords_;
  std::vector<TvxVariant> values_;  // without a key engine: the values
  TRowArray<int64_t> ints_;
  TRowArray<uint8_t> nulls_;
  uint32_t count_ = 0;
  TRowArray<uint64_t> refs_;  // of stored records, when every row has one
  TRecordImages images_;
};

// Owns a proxy until released (a result that must be freed on failure).
// The field type a result column may be stored as (types with a length of
// 0 get a usable one).
void DefineResultField(TvxSqlFieldDefList& defs, const std::string& name, uint8_t type, int32_t units,
                       int32_t decimals, bool hidden, TvxLocaleDescriptor* locale) {
  std::string n = name;
  for (int32_t k = 2; defs.Contains(n); ++k) n = name + "_" + std::to_string(k);
  defs.Add(n, "", type, units, decimals, 1, 1, false, 0, TvxVariant::Null(), hidden, locale, nullptr);
}

// The key of the field definitions a result is made from (TvxSqlTableProxy::
// LayoutKey); empty when a definition carries a locale, whose descriptor
// the key does not hold.
std::string LayoutKeyOf(const TvxSqlFieldDefList& defs) {
  std::string key;
  for (int32_t i = 0; i < defs.sfdlGetCount(); ++i) {
    const TvxSqlFieldDef* d = defs.sfdlGetItem(i);
    if (d->Locale || d->Computed || d->DefaultKind != 0 || d->DefaultExpression) return {};
    key += d->Name;
    key += '\0';
    key += std::to_string(d->FieldType) + ',' + std::to_string(d->Units) + ',' + std::to_string(d->Decimals) + ',' +
           (d->Hidden ? 'h' : '-') + (d->Required ? 'r' : '-') + ';';
  }
  return key;
}

// The result of a sub-query's previous evaluation, emptied for the next one
// when `owner` made it from the same field definitions (`key`, never
// empty): a correlated sub-query runs once per outer row, and making its
// table anew each time (a dictionary written, a file created, then closed
// and dropped) costs far more than the row or two it holds. Otherwise
// `reuse` is freed (when owned) and nil comes back.
// With `oneRowKept`, a result of exactly one row keeps it (*oneRowKept set)
// for the caller to write over: a row changed in place costs less than one
// deleted and another inserted.
TvxSqlTableProxy* EmptiedForReuse(TvxSqlTableProxy* reuse, const std::string& key, const TvxSqlNode* owner,
                                  bool* oneRowKept) {
  if (oneRowKept) *oneRowKept = false;
  if (!reuse) return nullptr;
  if (key.empty() || !reuse->Temporary || reuse->GetOwner() != owner || reuse->LayoutKey != key) {
    FreeIfOwned(reuse, owner);
    return nullptr;
  }
  try {
    if (oneRowKept && reuse->GetRecordCount() == 1) {
      *oneRowKept = true;
      return reuse;
    }
    reuse->DeleteAllRecords();
  } catch (...) {
    FreeIfOwned(reuse, owner);
    throw;
  }
  return reuse;
}

// A temporary result of `defs` made for `owner`, or `reuse` emptied when it
// has their layout (EmptiedForReuse); the new one notes its layout.
TvxSqlTableProxy* MakeOrReuseResult(TvxSqlDatabaseProxy* database, TvxSqlFieldDefList& defs, TvxSqlTableProxy* reuse,
                                    TvxSqlNode* owner, bool* oneRowKept = nullptr) {
  std::string key = LayoutKeyOf(defs);
  if (TvxSqlTableProxy* kept = EmptiedForReuse(reuse, key, owner, oneRowKept)) return kept;
  TvxSqlTableProxy* made = database->CreateTempTable(owner, &defs);
  made->LayoutKey = std::move(key);
  return made;
}

}  // namespace

// ---- row builder --------------------------------------------------------------------------

void TvxSqlSELECT::ssReleaseRowBuilder() {
  delete RowBuilder;
  RowBuilder = nullptr;
}

TvxSqlRowBuilder* TvxSqlSELECT::ssEnsureRowBuilder(TvxSqlContext* context) {
  if (RowBuilder) return RowBuilder;
  RowBuilder = new TvxSqlRowBuilder(context, this, nullptr, DatabaseOf(this), srnGetOwnerBlock(), Where.get(),
                                    BlobCopySwitch, ssIsNested());
  for (int32_t i = 0; i < InternalTables->Count(); ++i) RowBuilder->AddTable(InternalTables->GetItem(i)->GetProxy());
  RowBuilder->SetWhere(Where.get());
  return RowBuilder;
}

bool TvxSqlSELECT::ssWhereAdmitsRows(TvxSqlContext* context) {
  // A CONTAINS search is no value to evaluate: the builder runs it.
  return !Where || Where->GetContainsPredicate() || !Where->IsConstant(context) ||
         Where->Evaluate(context) == vxtsTrue;
}

// ---- aggregates ----------------------------------------------------------------------------

namespace {

// Whether a FROM item of `s` is named `name` (its alias, else its table's
// name); `known` is cleared when an item without either (a join, a table
// function) may supply it.
bool SuppliesName(TvxSqlSELECT* s, const std::string& name, bool& known) {
  for (int32_t i = 0; i < s->TableRefList->snlGetCount(); ++i) {
    TvxSqlTableRef* ref = s->TableRefList->GetItem(i);
    const std::string alias = ref->GetAlias();
    if (!alias.empty() ? vxSqlSameText(alias, name) : vxSqlSameText(ref->GetTableName(), name)) return true;
    if (alias.empty() && (ref->GetTableName().empty() || ref->GetJoin())) known = false;
  }
  return false;
}

// The SELECT enclosing `s` (nil at the top).
TvxSqlSELECT* EnclosingSelect(TvxSqlSELECT* s) {
  for (TvxSqlNode* n = s->GetParent(); n; n = n->GetParent())
    if (vxSqlNodeIs(n, &TvxSqlSELECT::ClassInfo())) return static_cast<TvxSqlSELECT*>(n);
  return nullptr;
}

}  // namespace

// Q516: the SELECT an aggregate belongs to. That is the SELECT it stands
// in, unless every column of its argument is qualified by a table that
// only an enclosing SELECT supplies and the aggregate sits in a sub-query
// of that SELECT's select list or HAVING: then the innermost such SELECT.
// An argument without columns, with an unqualified column or a sub-query,
// and a name a FROM item may hide, keep the aggregate where it stands.
TvxSqlSELECT* vxSqlAggregateHome(TvxSqlAggregate* aggregate) {
  TvxSqlNode* ownerNode = aggregate->snGetOwnerSelect();
  if (!vxSqlNodeIs(ownerNode, &TvxSqlSELECT::ClassInfo())) return nullptr;
  auto* owner = static_cast<TvxSqlSELECT*>(ownerNode);
  if (!aggregate->Argument) return owner;
  std::vector<std::string> qualifiers;
  bool plain = true;
  aggregate->Argument->EnumNodes(
      [&](void*, TvxSqlNode* n, void*) {
        if (vxSqlNodeIs(n, &TvxSqlSELECT::ClassInfo()) || vxSqlNodeIs(n, &TvxSqlAggregate::ClassInfo())) plain = false;
        if (!n->InheritsFrom(TvxSqlFieldRef::ClassInfo())) return;
        auto* ref = static_cast<TvxSqlFieldRef*>(n);
        if (ref->IsStar || ref->Function || ref->IsVariable || ref->sfrGetTableName().empty()) plain = false;
        qualifiers.push_back(ref->sfrGetTableName());
      },
      nullptr, nullptr, true);
  if (!plain || qualifiers.empty()) return owner;
  // The level of each column: the SELECTs from the owner outwards, the
  // first whose FROM names its table; the aggregate's is the innermost.
  std::vector<TvxSqlSELECT*> chain;
  for (TvxSqlSELECT* s = owner; s; s = EnclosingSelect(s)) chain.push_back(s);
  size_t home = chain.size();
  for (const std::string& q : qualifiers) {
    size_t level = 0;
    bool known = true;
    while (level < chain.size() && !SuppliesName(chain[level], q, known)) ++level;
    if (!known || level == chain.size()) return owner;
    home = std::min(home, level);
  }
  if (home == 0) return owner;
  // Fed by that SELECT only from its select list and HAVING.
  TvxSqlSELECT* s = chain[home];
  TvxSqlNode* n = aggregate;
  while (n->GetParent() && n->GetParent() != s) n = n->GetParent();
  if (n == s->SelectionList.get() || n == s->Having.get()) return s;
  for (int32_t i = 0; s->SelectionList && i < s->SelectionList->snlGetCount(); ++i)
    if (n == s->SelectionList->GetItem(i)) return s;
  return owner;
}

void TvxSqlSELECT::ssMarkAggregates() {
  if (!SelectionList) return;
  SelectionList->EnumNodes(
      [&](void*, TvxSqlNode* n, void*) {
        if (n->InheritsFrom(TvxSqlAggregate::ClassInfo()) &&
            vxSqlAggregateHome(static_cast<TvxSqlAggregate*>(n)) == this)
          HasAggregates = true;
      },
      nullptr, nullptr, true);
}

void TvxSqlSELECT::ssCollectAggregates(TvxSqlContext* context, std::vector<TvxSqlAggregate*>& list) {
  list.clear();
  if (!AggregateContext) AggregateContext = context;
  auto visit = [&](TvxSqlNode* root) {
    if (!root) return;
    root->EnumNodes(
        [&](void*, TvxSqlNode* n, void*) {
          if (n->InheritsFrom(TvxSqlAggregate::ClassInfo()) &&
              vxSqlAggregateHome(static_cast<TvxSqlAggregate*>(n)) == this &&
              std::find(list.begin(), list.end(), n) == list.end())
            list.push_back(static_cast<TvxSqlAggregate*>(n));
        },
        nullptr, nullptr, true);
  };
  visit(SelectionList.get());
  visit(Having.get());
  // Q516: an aggregate of a sub-query is fed here with its columns bound,
  // which the sub-query's binding does.
  for (TvxSqlAggregate* a : list)
    if (TvxSqlNode* owner = a->snGetOwnerSelect(); owner != this && vxSqlNodeIs(owner, &TvxSqlSELECT::ClassInfo()))
      if (auto* inner = static_cast<TvxSqlSELECT*>(owner); !inner->Bound) inner->Bind(0, context);
}

void TvxSqlSELECT::ssCheckAggregateColumns(TvxSqlContext* context) {
  if (!SelectionList) return;
  CheckingAggregates = 1;
  try {
    for (int32_t i = 0; i < SelectionList->snlGetCount(); ++i) {
      TvxSqlSelection* item = SelectionList->GetItem(i);
      if (!item->Expression) continue;
      item->Expression->GetResultType(context);
      if (item->Expression->ContainsAggregate(true) || !item->Expression->ReferencesColumns()) continue;
      bool grouped = false;
      if (GroupColumnList && i < Columns->clGetCount())
        if (TvxSqlFieldRef* ref = Columns->clGetItem(i)->coGetFieldRef())
          grouped = vxSqlGroupListHasColumn(GroupColumnList.get(), ref->sfrGetFieldName());
      if (!grouped)
        StatementError("Column references must either be in aggregate functions or grouped on: \"" + NodeText(item) +
                       "\"");
    }
  } catch (...) {
    CheckingAggregates = 0;
    throw;
  }
  CheckingAggregates = 0;
}

bool TvxSqlSELECT::ssCountsRowsOnly() const {
  TvxSqlAggregate* single = nullptr;
  return !Where && !Having && !GroupColumnList && !OrderList && SelectionList && SelectionList->snlGetCount() == 1 &&
         IsSingleAggregate(SelectionList->GetItem(0)->Expression.get(), single) && single->Kind == vxakCount &&
         !single->Argument && !SelectionList->GetItem(0)->Expression->SingleFactor()->Negated;
}

// The one-row result of an aggregate query without GROUP BY.
TvxSqlTableProxy* TvxSqlSELECT::ssBuildAggregated(TvxSqlContext* context, bool fill, TvxSqlTableProxy* reuse,
                                                  int32_t& rowsRead) {
  LiveRequested = 0;
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  // The previous result, freed unless taken back below.
  struct TReuse {
    TvxSqlTableProxy* Proxy;
    const TvxSqlNode* Owner;
    ~TReuse() {
      if (Proxy) FreeIfOwned(Proxy, Owner);
    }
    TvxSqlTableProxy* Take() { return std::exchange(Proxy, nullptr); }
  } held{reuse, this};

  // COUNT(*) alone over one table without WHERE reads the record count.
  TvxSqlAggregate* single = nullptr;
  if (!Where && !Having && InternalTables->Count() == 1 && SelectionList && SelectionList->snlGetCount() == 1 &&
      IsSingleAggregate(SelectionList->GetItem(0)->Expression.get(), single) && single->Kind == vxakCount &&
      !single->Argument && !SelectionList->GetItem(0)->Expression->SingleFactor()->Negated) {
    const std::string alias = SelectionList->GetItem(0)->ssGetAliasName();
    InternalTables->GetItem(0)->Refresh(context);
    TvxSqlFieldDefList defs;
    defs.Add(alias.empty() ? "COUNT()" : alias, "", vxtInt64, 8, 0, 1, 1, false, 0, TvxVariant::Null(), false,
             nullptr, nullptr);
    TProxyGuard result{MakeOrReuseResult(database, defs, held.Take(), this)};
    // A join expression bound for this count has no rows of its own: its
    // build counts them (the same number, none written).
    TvxInternalTableRef* entry = InternalTables->GetItem(0);
    TvxSqlJoinTableExp* join = entry->IsJoin && entry->TableRef ? entry->TableRef->GetJoin() : nullptr;
    int64_t count = 0;
    if (join && !join->sjIsFilled() && join->sjGetResult() == entry->GetProxy()) {
      if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Logging && block->Verbose)
        block->sbLogVerbose("Counting the rows of the join without writing them");
      count = join->sjCountRows(context);
    } else {
      count = entry->GetProxy()->GetRecordCount();
    }
    InTransaction(database, [&] {
      result.Proxy->InitRecord();
      static_cast<TvxSqlTableFieldProxy*>(result.Proxy->stpGetField(0))->SetValue(TvxVariant(count), false, true);
      result.Proxy->InsertRecord(false);
    });
    return result.Release();
  }

  ssCheckAggregateColumns(context);
  std::vector<TvxSqlAggregate*> aggregates;
  ssCollectAggregates(context, aggregates);
  for (TvxSqlAggregate* a : aggregates)
    if (!a->AcceptsArgumentType(context))
      throw EvxBaseException::CreateMsgFmt("The %s aggregate function requires a numeric expression as its argument.",
                                           AggregateKindName(a->Kind));
  ssCheckHavingColumns(context);
  // A result column that is not made of aggregates alone (a literal, say,
  // or an aggregate in an expression with one) takes the way through the
  // aggregate intermediate.
  for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
    TvxSqlSimpleExpression* e = ColumnExpression(Columns->clGetItem(i));
    if (!e || !e->IsAggregate(true)) return ssAggregateThroughIntermediate(context, fill, rowsRead, aggregates);
  }

  // Result fields: each column's type, size and decimals, except that a
  // DECIMAL or FMTBCD column takes 20 less its decimals digits, and a column
  // of another type than the Boolean, character, floating-point, currency,
  // date, time and text types takes its type from the aggregate of the list
  // that goes with it (the k-th such column the k-th aggregate): COUNT
  // gives LARGEINT without units or decimals, MIN and MAX keep the
  // column's, every other kind the column's type with 8 units. An aggregate
  // that is not in its column (a column of two aggregates shifts the
  // pairing) leaves the column as it is, lest a column be given the type
  // of another column's aggregate.
  TvxSqlFieldDefList defs;
  size_t k = 0;
  for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
    TvxColumn* c = Columns->clGetItem(i);
    uint8_t t = StoredValueType(c->Info->GetResultType(context));
    int32_t u = c->Info->GetResultSize(context), d = c->Info->GetResultDecimals(context);
    const bool keeps = t <= vxtWideChar || (t >= vxtDouble && t <= vxtDateTime) ||
                       (t >= vxtShortString && t <= vxtWideString);
    if (t == vxtBCD || t == vxtFmtBCD) {
      u = 20 - d;
    } else if (!keeps) {
      TvxSqlAggregate* agg = k < aggregates.size() ? aggregates[k] : nullptr;
      ++k;
      bool inColumn = false;
      for (TvxSqlNode* n = agg; n && !inColumn; n = n->GetParent()) inColumn = n == c->Info;
      if (inColumn && agg->Kind == vxakCount)
        t = vxtInt64, u = 0, d = 0;
      else if (inColumn && agg->Kind != vxakMin && agg->Kind != vxakMax)
        u = 8;
    }
    DefineResultField(defs, c->coGetName(), t, u, d, false, nullptr);
  }
  bool rowKept = false;
  TProxyGuard result{MakeOrReuseResult(database, defs, held.Take(), this, &rowKept)};
  if (!fill) {
    if (rowKept) result.Proxy->DeleteAllRecords();
    return result.Release();
  }

  TvxSqlRowBuilder* builder = ssEnsureRowBuilder(context);
  builder->srbResetOutput();
  builder->SetResultTable(nullptr);
  builder->RowLimit = -1;
  builder->RowsToSkip = 0;
  builder->OrderRequested = false;
  builder->SetOrderDescriptor(nullptr);
  // MIN or MAX of one column alone asks the builder for the column's order
  // (MAX descending): when an index delivers it, the first row whose value
  // is not NULL decides, and the build stops there (NULLs, which the
  // aggregate skips, may come first). Without that order every row is fed.
  TvxSqlFieldProxy* extreme = nullptr;
  if (aggregates.size() == 1 && (aggregates[0]->Kind == vxakMin || aggregates[0]->Kind == vxakMax) &&
      aggregates[0]->Argument && InternalTables->Count() == 1)
    extreme = aggregates[0]->Argument->GetFieldProxy(context);
  if (extreme) {
    // Numbers, dates and times, whose index order is the aggregate's order.
    switch (extreme->sfpGetRealType()) {
      case vxtByte: case vxtWord16: case vxtWord32: case vxtInt8: case vxtInt16: case vxtInt32: case vxtInt64:
      case vxtSingle: case vxtDouble: case vxtCurrency: case vxtBCD: case vxtDate: case vxtTime: case vxtDateTime:
        break;
      default: extreme = nullptr;
    }
  }
  if (extreme) {
    // An ascending index puts its NULLs first; read backwards for MAX, last.
    const bool max = aggregates[0]->Kind == vxakMax;
    builder->AddCopyField(extreme, result.Proxy->stpGetField(0));  // maps the column to key field 0 only
    builder->SetOrderDescriptor(MakeSingleColumnIndex(0, max, max));
    builder->OrderRequested = true;
  }
  struct TRelease {
    std::vector<TvxSqlAggregate*>& List;
    TvxSqlRowBuilder* Builder;
    ~TRelease() {
      for (TvxSqlAggregate* a : List) a->ReleaseCounter();
      Builder->OrderRequested = false;
      Builder->SetOrderDescriptor(nullptr);
      Builder->RowLimit = -1;
      Builder->HandlerColumns.reset();
      Builder->HandlerCountsRows = nullptr;
    }
  } release{aggregates, builder};
  // The handler and the result row read the tables only through the
  // aggregates' plain column arguments when every result column is one
  // aggregate and there is no HAVING: the builder is told so, and may read
  // a probed table from its index keys alone.
  builder->HandlerColumns.emplace();
  for (int32_t i = 0; i < Columns->clGetCount() && builder->HandlerColumns; ++i) {
    TvxSqlAggregate* agg = nullptr;
    TvxSqlFieldProxy* column = nullptr;
    if (Having || !IsSingleAggregate(ColumnExpression(Columns->clGetItem(i)), agg) ||
        (agg->Argument && (column = agg->Argument->GetFieldProxy(context)) == nullptr))
      builder->HandlerColumns.reset();
    else if (column)
      builder->HandlerColumns->push_back(column);
  }
  // Every aggregate the handler feeds reads its argument.
  for (TvxSqlAggregate* a : aggregates) {
    if (!builder->HandlerColumns || !a->Argument) continue;
    if (TvxSqlFieldProxy* column = a->Argument->GetFieldProxy(context))
      builder->HandlerColumns->push_back(column);
    else
      builder->HandlerColumns.reset();
  }
  for (TvxSqlAggregate* a : aggregates) a->StartForExpression(context);
  // COUNT(*) alone (any number of them) counts n rows as n rows would.
  bool countsRows = builder->HandlerColumns.has_value() && !extreme && !aggregates.empty();
  for (TvxSqlAggregate* a : aggregates) countsRows = countsRows && a->CountsRowsAlone();
  if (countsRows)
    builder->HandlerCountsRows = [&aggregates](int64_t rows) {
      for (TvxSqlAggregate* a : aggregates) a->AccumulateRows(rows);
    };
  InTransaction(database, [&] {
    if (ssWhereAdmitsRows(context))
      builder->Execute(
          context, IndexSwitch != 0,
          [&](void*) {
            for (TvxSqlAggregate* a : aggregates) a->Accumulate(context);
            if (!extreme || builder->GetOrderState() != 2) return true;
            TvxVariant value;
            extreme->GetValue(context, value);
            if (!value.IsNull() && !value.IsEmpty()) builder->RowLimit = 0;  // the first value in order ends the build
            return true;
          },
          vxojNone, nullptr, rowsRead);
    if (!Having || Having->Evaluate(context) == vxtsTrue) {
      ssWriteResultRow(context, result.Proxy, rowKept);
    } else if (rowKept) {
      result.Proxy->DeleteAllRecords();
    }
  });
  return result.Release();
}

void TvxSqlSELECT::ssCheckHavingColumns(TvxSqlContext* context) {
  if (!Having) return;
  // Without groups no plain column of this SELECT has one value to test:
  // outside an aggregate it is refused, as a grouped query refuses a
  // column it does not group on.
  Having->EnumNodes(
      [&](void*, TvxSqlNode* n, void*) {
        if (!n->InheritsFrom(TvxSqlFieldRef::ClassInfo())) return;
        for (TvxSqlNode* a = n->GetParent(); a; a = a->GetParent())
          if (vxSqlNodeIs(a, &TvxSqlAggregate::ClassInfo())) {
            if (vxSqlAggregateHome(static_cast<TvxSqlAggregate*>(a)) == this) return;
            break;
          }
        auto* ref = static_cast<TvxSqlFieldRef*>(n);
        if (ref->snGetOwnerSelect() != this || ref->IsStar || ref->IsVariable || ref->Function) return;
        TvxSqlFieldProxy* field = ref->GetField(context, false);
        if (!field || ref->IsOuterReference(context)) return;
        throw EvxBaseException::CreateMsgFmt(
            "The column reference \"%s\" must either appear in the grouping list or in an aggregate expression",
            field->sfpGetName().c_str());
      },
      nullptr, nullptr, true);
}

// The aggregate-only result whose columns are not all aggregates alone:
// each aggregate's argument (a 1 for COUNT(*)) goes row by row into an
// intermediate of one field per aggregate, which one scan then feeds to
// the aggregates; the result row's integer columns are LARGEINT.
TvxSqlTableProxy* TvxSqlSELECT::ssAggregateThroughIntermediate(TvxSqlContext* context, bool fill, int32_t& rowsRead,
                                                               const std::vector<TvxSqlAggregate*>& aggregates) {
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  // The intermediate: AVG as REAL with 2 decimals, COUNT(*) as REAL, any
  // other aggregate as its argument's type, size and decimals.
  TvxSqlFieldDefList idefs;
  for (size_t i = 0; i < aggregates.size(); ++i) {
    TvxSqlAggregate* a = aggregates[i];
    uint8_t t = vxtDouble;
    int32_t u = 0, d = 0;
    if (a->Kind == vxakAvg) {
      d = 2;
    } else if (a->Argument) {
      t = StoredValueType(a->Argument->GetResultType(context));
      u = a->Argument->GetResultSize(context);
      d = a->Argument->GetResultDecimals(context);
    }
    idefs.Add(a->GetName() + "$" + std::to_string(i), "", t, u, d, 1, 1, false, 0, TvxVariant::Null(), false, nullptr,
              nullptr);
  }
  // The result: each column's size and decimals; its integer types
  // (TINYINT to AUTOINC and RECREV) LARGEINT, the others its own; DECIMAL
  // and FMTBCD with 20 less their decimals digits, room for a sum.
  TvxSqlFieldDefList defs;
  for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
    TvxColumn* c = Columns->clGetItem(i);
    uint8_t t = StoredValueType(c->Info->GetResultType(context));
    int32_t u = c->Info->GetResultSize(context);
    const int32_t d = c->Info->GetResultDecimals(context);
    if (t >= vxtByte && t <= vxtAutoInc) t = vxtInt64;
    if (t == vxtBCD || t == vxtFmtBCD) u = 20 - d;
    DefineResultField(defs, c->coGetName(), t, u, d, false, nullptr);
  }
  TProxyGuard inter{database->CreateTempTable(this, &idefs)};
  TProxyGuard result{database->CreateTempTable(this, &defs)};
  if (!fill) return result.Release();

  struct TRelease {
    const std::vector<TvxSqlAggregate*>& List;
    TvxSqlRowBuilder* Builder;
    ~TRelease() {
      for (TvxSqlAggregate* a : List) a->ReleaseCounter();
      if (!Builder) return;
      Builder->WriteFilter = nullptr;
      Builder->OrderRequested = false;
      Builder->SetOrderDescriptor(nullptr);
      Builder->RowLimit = -1;
    }
  } release{aggregates, nullptr};
  if (ssWhereAdmitsRows(context)) {
    TvxSqlRowBuilder* builder = ssEnsureRowBuilder(context);
    release.Builder = builder;
    builder->srbResetOutput();
    for (size_t i = 0; i < aggregates.size(); ++i) {
      // A plain column of the intermediate field's own type is copied,
      // any other argument computed.
      TvxSqlFieldProxy* target = inter.Proxy->stpGetField(static_cast<int32_t>(i));
      TvxSqlSimpleExpression* argument = aggregates[i]->Argument.get();
      TvxSqlFieldProxy* column = argument ? argument->GetFieldProxy(context) : nullptr;
      if (column && !column->sfpIsBlob() && column->sfpGetRealType() == target->sfpGetRealType())
        builder->AddCopyField(column, target);
      else
        builder->AddOutputExpression(argument, target);
    }
    builder->SetResultTable(inter.Proxy);
    builder->RowLimit = -1;
    builder->RowsToSkip = 0;
    builder->OrderRequested = false;
    builder->SetOrderDescriptor(nullptr);
    // MIN or MAX of one column, the only aggregate, asks for the column's
    // order (MAX descending) as the one-pass path does: when an index
    // delivers it, the first row whose value is not NULL ends the build.
    TvxSqlFieldProxy* extreme = nullptr;
    if (aggregates.size() == 1 && (aggregates[0]->Kind == vxakMin || aggregates[0]->Kind == vxakMax) &&
        aggregates[0]->Argument && InternalTables->Count() == 1)
      extreme = aggregates[0]->Argument->GetFieldProxy(context);
    if (extreme) {
      switch (extreme->sfpGetRealType()) {
        case vxtByte: case vxtWord16: case vxtWord32: case vxtInt8: case vxtInt16: case vxtInt32: case vxtInt64:
        case vxtSingle: case vxtDouble: case vxtCurrency: case vxtBCD: case vxtDate: case vxtTime: case vxtDateTime:
          break;
        default: extreme = nullptr;
      }
    }
    if (extreme) {
      // The requested key field is the intermediate's field the column
      // goes into (the builder maps it through its copies).
      const bool max = aggregates[0]->Kind == vxakMax;
      builder->SetOrderDescriptor(MakeSingleColumnIndex(0, max, max));
      builder->OrderRequested = true;
      TvxSqlFieldProxy* written = inter.Proxy->stpGetField(0);
      builder->WriteFilter = [builder, written] {
        if (builder->GetOrderState() == 2 && !written->IsNull()) builder->RowLimit = 0;  // this row decides
        return true;
      };
    }
    InTransaction(database, [&] {
      inter.Proxy->BeginBulkInsert();
      try {
        builder->Execute(context, IndexSwitch != 0, TvxSqlRowHandler(), vxojNone, nullptr, rowsRead);
      } catch (...) {
        inter.Proxy->EndBulkInsert(true);
        throw;
      }
      inter.Proxy->EndBulkInsert(false);
    });
  }
  // The aggregates fed from the intermediate, then the one result row.
  InTransaction(database, [&] {
    for (size_t i = 0; i < aggregates.size(); ++i)
      aggregates[i]->StartForField(inter.Proxy->stpGetField(static_cast<int32_t>(i)));
    int64_t rows = 0;
    inter.Proxy->ScanRecords(false, [&] {
      for (TvxSqlAggregate* a : aggregates) a->Accumulate(context);
      if (++rows % 1024 == 0) vxCheckTimeout();
      return true;
    });
    if (!Having || Having->Evaluate(context) == vxtsTrue) ssWriteResultRow(context, result.Proxy);
  });
  return result.Release();
}

void TvxSqlSELECT::ssWriteResultRow(TvxSqlContext* context, TvxSqlTableProxy* result, bool overwrite) {
  if (overwrite && !result->First()) throw EvxSqlTableProxyException::CreateCode(vxec::RecordNotFound);
  result->InitRecord();
  for (int32_t i = 0; i < Columns->clGetCount() && i < result->stpGetFieldCount(); ++i) {
    TvxColumn* c = Columns->clGetItem(i);
    if (!c->Info || !c->Info->InheritsFrom(TvxSqlValueNode::ClassInfo())) continue;
    TvxVariant v;
    static_cast<TvxSqlValueNode*>(c->Info)->GetValue(context, v);
    auto* f = static_cast<TvxSqlTableFieldProxy*>(result->stpGetField(i));
    if (v.IsNull() || v.IsEmpty())
      f->SetNull();
    else
      f->SetValue(v, false, true);
  }
  if (!overwrite) {
    result->InsertRecord(false);
  } else if (const int32_t code = result->ModifyRecord(); code != 0) {
    throw EvxSqlTableProxyException::CreateCode(code);
  }
}

// One pass over the grouping intermediate's rows in group order, written
// group by group into the result. Start points the result expressions' and
// HAVING's column references at the intermediate's fields (those of their
// sub-queries too: a grouping column a correlated sub-query reads is the
// group's value) and starts each aggregate over its intermediate field; the
// references are put back and the counters released by the destructor,
// whatever happened. Each row is the intermediate's current record: a new
// group starts where its group values differ from the current ones (two
// NULLs are equal, so NULLs form one group), or where the caller says so.
class TvxSqlSELECT::TGroupScan {
 public:
  TGroupScan(TvxSqlSELECT* select, TvxSqlContext* context, TvxSqlTableProxy* inter, TvxSqlTableProxy* result,
             const std::vector<TvxSqlFieldProxy*>& sources, const std::vector<TvxSqlAggregate*>& aggregates,
             int32_t g)
      : select_(select), context_(context), inter_(inter), result_(result), sources_(sources),
        aggregates_(aggregates), g_(g), current_(static_cast<size_t>(g)), values_(static_cast<size_t>(g)),
        saved_(static_cast<size_t>(inter->GetRecordLength())), now_(saved_.size()) {}
  ~TGroupScan() {
    if (bulk_) result_->EndBulkInsert(true);  // the rows not written are dropped
    for (auto& [ref, field] : restore_) ref->sfrSetField(field);
    for (TvxSqlAggregate* a : aggregates_) a->ReleaseCounter();
  }
  TGroupScan(const TGroupScan&) = delete;
  TGroupScan& operator=(const TGroupScan&) = delete;

  void Start() {
    for (int32_t i = 0; i < select_->Columns->clGetCount(); ++i) Rebind(select_->Columns->clGetItem(i)->Info);
    Rebind(select_->Having.get());
    for (size_t j = 0; j < aggregates_.size(); ++j)
      aggregates_[j]->StartForField(inter_->stpGetField(g_ + static_cast<int32_t>(j)));
    // The groups' rows go into the result in batches, written by Finish
    // (inside the caller's transaction).
    result_->BeginBulkInsert();
    bulk_ = true;
    // Group fields of integers, dates and times hold equal values in equal
    // bytes: a row is then of the last row's group when its group fields'
    // NULL marks and bytes are the last row's.
    layout_ = inter_->GetFieldsDescriptor();
    for (int32_t k = 0; k < g_ && layout_; ++k) {
      TvxFieldDescriptor* f = layout_->GetField(k);
      const uint8_t t = static_cast<uint8_t>(f->GetFieldType());
      if (!((t >= vxtByte && t <= vxtInt64) || t == vxtDate || t == vxtTime)) {
        spans_.clear();
        break;
      }
      spans_.emplace_back(f->GetOffset(), f->GetLength());
    }
  }
  // The intermediate's current record is the next row; a row `fed` with
  // its group start says itself whether it opens a group.
  void Row(bool fed, bool groupStart) {
    bool newGroup = !pending_ || (fed && groupStart);
    if (!fed && !newGroup && static_cast<int32_t>(spans_.size()) == g_) {
      const uint8_t* record = inter_->GetRecordBuffer();
      for (int32_t k = 0; k < g_ && !newGroup; ++k) {
        const bool null = layout_->IsRecordFieldNull(k, record);
        const auto [offset, length] = spans_[static_cast<size_t>(k)];
        newGroup = null != layout_->IsRecordFieldNull(k, saved_.data()) ||
                   (!null && std::memcmp(record + offset, saved_.data() + offset, static_cast<size_t>(length)) != 0);
      }
    } else if (!fed) {
      for (int32_t k = 0; k < g_; ++k) inter_->stpGetField(k)->GetValue(context_, values_[static_cast<size_t>(k)]);
      for (int32_t k = 0; k < g_ && !newGroup; ++k)
        if (CompareVariantsFastNullEqual(values_[static_cast<size_t>(k)], current_[static_cast<size_t>(k)], 0, 0) !=
            vxcfEqual)
          newGroup = true;
    }
    if (newGroup) {
      if (pending_) Emit();
      if (!fed) current_.swap(values_);
      pending_ = true;
    }
    for (TvxSqlAggregate* a : aggregates_) a->Accumulate(context_);
    std::memcpy(saved_.data(), inter_->GetRecordBuffer(), saved_.size());
    if (++rows_ % 4096 == 0) vxCheckTimeout();
  }
  // Writes the group still pending, then the result's rows.
  void Finish() {
    if (pending_) Emit();
    pending_ = false;
    bulk_ = false;
    result_->EndBulkInsert(false);
  }
  int64_t Written() const { return written_; }

 private:
  void Rebind(TvxSqlNode* root) {
    if (!root) return;
    root->EnumNodes(
        [&](void*, TvxSqlNode* n, void*) {
          // A sub-query is bound first: its binding would undo the rebinding.
          if (vxSqlNodeIs(n, &TvxSqlSELECT::ClassInfo()) && n != select_) {
            if (auto* inner = static_cast<TvxSqlSELECT*>(n); !inner->Bound) inner->Bind(0, context_);
            return;
          }
          if (!n->InheritsFrom(TvxSqlFieldRef::ClassInfo())) return;
          // The arguments of this SELECT's aggregates are fed from the intermediate.
          for (TvxSqlNode* a = n->GetParent(); a; a = a->GetParent())
            if (vxSqlNodeIs(a, &TvxSqlAggregate::ClassInfo())) {
              if (vxSqlAggregateHome(static_cast<TvxSqlAggregate*>(a)) == select_) return;
              break;
            }
          auto* ref = static_cast<TvxSqlFieldRef*>(n);
          TvxSqlFieldProxy* field = ref->GetField(context_, false);
          // A column of an enclosing query stays; a sub-query's reference to
          // this SELECT's columns is an outer one.
          if (!field || (ref->snGetOwnerSelect() == select_ && ref->IsOuterReference(context_))) return;
          const auto at = std::find(sources_.begin(), sources_.end(), field);
          if (at != sources_.end()) {
            restore_.emplace_back(ref, field);
            ref->sfrSetField(inter_->stpGetField(static_cast<int32_t>(at - sources_.begin())));
            return;
          }
          if (ref->snGetOwnerSelect() == select_)
            throw EvxBaseException::CreateMsgFmt(
                "The column reference \"%s\" must either appear in the grouping list or in an aggregate expression",
                field->sfpGetName().c_str());
        },
        nullptr, nullptr, true);
  }
  // The group's saved last row is the current record while it is written.
  void Emit() {
    uint8_t* record = inter_->GetRecordBuffer();
    std::memcpy(now_.data(), record, now_.size());
    std::memcpy(record, saved_.data(), saved_.size());
    if (!select_->Having || select_->Having->Evaluate(context_) == vxtsTrue) {
      ++written_;
      select_->ssWriteResultRow(context_, result_);
    }
    std::memcpy(record, now_.data(), now_.size());
    for (TvxSqlAggregate* a : aggregates_) a->ResetCounter();
  }

  TvxSqlSELECT* select_;
  TvxSqlContext* context_;
  TvxSqlTableProxy* inter_;
  TvxSqlTableProxy* result_;
  const std::vector<TvxSqlFieldProxy*>& sources_;
  const std::vector<TvxSqlAggregate*>& aggregates_;
  int32_t g_;
  std::vector<std::pair<TvxSqlFieldRef*, TvxSqlFieldProxy*>> restore_;
  TvxFieldsDescriptor* layout_ = nullptr;     // the intermediate's record layout
  // Per group field its bytes (offset, length) where every group field
  // compares by them, else empty.
  std::vector<std::pair<int32_t, int32_t>> spans_;
  std::vector<TvxVariant> current_, values_;  // the current group's values, the row's
  std::vector<uint8_t> saved_, now_;           // the last row fed, the row set aside while a group is written
  bool pending_ = false;
  bool bulk_ = false;  // the result takes its rows in a bulk insert
  int64_t rows_ = 0, written_ = 0;
};

// The grouped path: groups that only count their rows walked over index
// keys; else rows of (group columns, aggregate arguments) grouped as they
// come where an index delivers them in group order, or gathered in an
// intermediate table ordered by the group columns and scanned group by
// group, a result row per group.
TvxSqlTableProxy* TvxSqlSELECT::ssBuildGrouped(TvxSqlContext* context, bool fill, int32_t& rowsRead,
                                               TvxSqlTableProxy* reuse) {
  LiveRequested = 0;
  if (reuse) FreeIfOwned(reuse, this);
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  const int32_t g = GroupColumnList->snlGetCount();
  ssCheckAggregateColumns(context);
  std::vector<TvxSqlAggregate*> aggregates;
  ssCollectAggregates(context, aggregates);
  TvxSqlBlock* block = srnGetOwnerBlock();
  if (block && block->Logging) block->sbLog("Grouped query");
  const uint64_t started = vxos::TickCount64();

  // The result table.
  TvxSqlFieldDefList rdefs;
  for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
    TvxColumn* c = Columns->clGetItem(i);
    uint8_t t = StoredValueType(c->Info->GetResultType(context));
    int32_t u = c->Info->GetResultSize(context), d = c->Info->GetResultDecimals(context);
    TvxSqlAggregate* agg = nullptr;
    if (IsSingleAggregate(ColumnExpression(c), agg) && agg->Kind == vxakCount) t = vxtInt64, u = 8, d = 0;
    DefineResultField(rdefs, c->coGetName(), t, u, d, false, nullptr);
  }

  // Groups that only count their rows, over an index led by the grouping
  // columns: one result row per distinct key, no intermediate.
  if (fill && !vxSqlAggregatesNeedRows(aggregates, this, context)) {
    TvxSqlKeyIteration iteration;
    if (FindIterationIndex(context, iteration)) {
      if (block && block->Logging && block->Verbose)
        block->sbLogVerbose("Aggregates can be built on the fly using an index.");
      TProxyGuard result{database->CreateTempTable(this, &rdefs)};
      const int64_t written = ssWalkKeys(context, iteration, result.Proxy, aggregates, -1);
      rowsRead = static_cast<int32_t>(std::min<int64_t>(iteration.KeysRead, INT32_MAX));
      if (block && block->Logging) block->sbLog("Groups written:" + std::to_string(written));
      return result.Release();
    }
  }

  // The intermediate: group columns, then one field per aggregate.
  TvxSqlFieldDefList idefs;
  std::vector<TvxSqlFieldProxy*> sources;
  for (int32_t k = 0; k < g; ++k) {
    TvxSqlGroupColumn* gc = GroupColumnList->GetItem(k);
    const std::string table = gc->Table.Get();
    if (!table.empty() && ssTableNameIndex(table) < 0 && InternalTables->IndexOfName(table) < 0 &&
        !InternalTables->FindTableRef(table, context))
      throw EvxBaseException::CreateMsg("Grouping field \"" + Narrow(gc->SQLText()) +
                                        "\" references a table that is not valid in this context.");
    bool outer = false;
    TvxSqlFieldProxy* f =
        ResolveField(context, false, table, gc->Column.Get(), gc->Column.Token, this, 0, outer, true);
    if (!f) RaiseInvalidColumnReference(table + "." + gc->Column.Get());
    // The intermediate is kept in the order of the grouping columns.
    if (!vxSqlIsOrderableType(f->sfpGetRealType()))
      throw EvxSqlException::CreateCodeMsg(vxec::CapabilityNotSupported,
                                           "Not all columns specified in GROUP BY clause are sortable");
    const std::string name = vxSqlMakeValidName(gc->GetQualifiedName());
    if (idefs.Contains(name)) throw EvxBaseException::CreateMsg("Duplicate Group by item: " + name);
    idefs.Add(name, "", StoredValueType(f->sfpGetRealType()), f->sfpGetUnits(), f->sfpGetDecimals(), 1, 1, false, 0,
              TvxVariant::Null(), false, f->sfpGetLocale(), nullptr);
    sources.push_back(f);
  }
  for (size_t j = 0; j < aggregates.size(); ++j) {
    TvxSqlAggregate* a = aggregates[j];
    if (!a->AcceptsArgumentType(context))
      throw EvxBaseException::CreateMsgFmt("The %s aggregate function requires a numeric expression as its argument.",
                                           AggregateKindName(a->Kind));
    uint8_t t = vxtDouble;
    int32_t u = 0, d = 0;
    if (a->Kind == vxakAvg) {
      d = 2;
    } else if (a->Argument) {
      t = StoredValueType(a->Argument->GetResultType(context));
      u = a->Argument->GetResultSize(context);
      d = a->Argument->GetResultDecimals(context);
    }
    idefs.Add(vxSqlMakeValidName(a->GetName() + "$" + std::to_string(j)), "", t, u, d, 1, 1, false, 0,
              TvxVariant::Null(), false, nullptr, nullptr);
  }
  // One table read through a server cursor: the builder is asked for the
  // grouping order, and where an index delivers it each group's rows come
  // together and are grouped as they come, without a sort and without
  // being kept. Otherwise the rows go into the intermediate (of integer
  // group fields, only each group's first row; the others are held in
  // memory), which is in group order (or then ordered) and scanned.
  TvxSqlTableProxy* single = InternalTables->Count() == 1 ? InternalTables->GetItem(0)->GetProxy() : nullptr;
  const bool orderAsked = single != nullptr && single->stpGetCursor() != nullptr;
  const bool verbose = block && block->Logging && block->Verbose;
  if (verbose) block->sbLogVerbose("Building sorted intermediate result");
  // The rows that go into the intermediate of one table keep themselves in
  // group order through its index ("TempGroupByIndex"); those of a join
  // are ordered once they are all in.
  TProxyGuard inter{orderAsked ? ssCreateGroupTable(idefs, g) : database->CreateTempTable(this, &idefs)};
  TProxyGuard result{database->CreateTempTable(this, &rdefs)};

  std::unique_ptr<TGroupMemory> memory;
  // The groups written as the rows come (the rows in group order).
  std::unique_ptr<TGroupScan> stream;
  uint64_t grouping = 0;  // when the grouping began
  if (fill && ssWhereAdmitsRows(context)) {
    TvxSqlRowBuilder* builder = ssEnsureRowBuilder(context);
    builder->srbResetOutput();
    for (int32_t k = 0; k < g; ++k) builder->AddCopyField(sources[static_cast<size_t>(k)], inter.Proxy->stpGetField(k));
    for (size_t j = 0; j < aggregates.size(); ++j) {
      // A plain column of the intermediate field's own type is copied,
      // any other argument computed.
      TvxSqlFieldProxy* target = inter.Proxy->stpGetField(g + static_cast<int32_t>(j));
      TvxSqlSimpleExpression* argument = aggregates[j]->Argument.get();
      TvxSqlFieldProxy* column = argument ? argument->GetFieldProxy(context) : nullptr;
      if (column && !column->sfpIsBlob() && column->sfpGetRealType() == target->sfpGetRealType())
        builder->AddCopyField(column, target);
      else
        builder->AddOutputExpression(argument, target);
    }
    builder->SetResultTable(inter.Proxy);
    builder->RowLimit = -1;
    builder->RowsToSkip = 0;
    // The grouping order over the intermediate's group fields, which the
    // builder's copies map to the table's columns (B5 of the builder: the
    // order state is 2 only when the rows come in exactly that order).
    builder->OrderRequested = orderAsked;
    builder->SetOrderDescriptor(orderAsked ? MakeGroupByIndex(inter.Proxy, nullptr, g) : nullptr);
    builder->MustReevaluate = [this](TvxSqlContext* c) { return ValueSetMode != 0 || MustReevaluate(c); };
    if (TGroupMemory::Usable(inter.Proxy, g)) memory = std::make_unique<TGroupMemory>(inter.Proxy, g, context);
    builder->WriteFilter = [&, builder] {
      if (orderAsked && builder->GetOrderState() == 2) {
        if (!stream) {
          if (verbose) block->sbLogVerbose("Groups built as the rows come, in group order");
          grouping = vxos::TickCount64();
          stream = std::make_unique<TGroupScan>(this, context, inter.Proxy, result.Proxy, sources, aggregates, g);
          stream->Start();
        }
        stream->Row(false, false);
        return false;
      }
      return memory ? memory->Take() : true;
    };
    // The grouped query's order and filter are not left to the SELECT's
    // later builds (its ORDER BY asks the builder whether it was met).
    struct TBuilderReset {
      TvxSqlRowBuilder* Builder;
      ~TBuilderReset() {
        Builder->WriteFilter = nullptr;
        Builder->OrderRequested = false;
        Builder->SetOrderDescriptor(nullptr);
      }
    } builderReset{builder};
    InTransaction(database, [&] {
      inter.Proxy->BeginBulkInsert();
      try {
        builder->Execute(context, IndexSwitch != 0, TvxSqlRowHandler(), vxojNone, nullptr, rowsRead);
        if (stream) stream->Finish();
        if (memory && !stream) memory->InsertFirstRows();
      } catch (...) {
        inter.Proxy->EndBulkInsert(true);
        throw;
      }
      inter.Proxy->EndBulkInsert(false);
    });
    // Rows were grouped as they came only while they came in group order;
    // in that order (with no row at all) the intermediate needs no order.
    const bool ordered = orderAsked && builder->GetOrderState() == 2;
    VX_ASSERT_INVARIANT(!stream || ordered);
    if (memory && (memory->Spilled() || stream)) memory.reset();
    if (!ordered && !orderAsked) ssOrderGroups(context, inter.Proxy, g);
  }
  if (orderAsked) inter.Proxy->SetIndex("TempGroupByIndex");
  if (verbose) block->sbLogVerbose("Elapsed (intermediate result):" + std::to_string(vxos::TickCount64() - started));

  if (verbose) block->sbLogVerbose("Grouping result");
  if (stream) {
    if (block && block->Logging) block->sbLog("Groups written:" + std::to_string(stream->Written()));
    stream.reset();
  } else if (fill && memory) {
    grouping = vxos::TickCount64();
    // The groups in the intermediate's order, their rows from memory.
    TvxSqlTableProxy* table = inter.Proxy;
    TGroupMemory* m = memory.get();
    ssScanGroups(context, table, result.Proxy, sources, aggregates, g, [table, m](const std::function<void(bool)>& row) {
      std::vector<int32_t> order;
      table->ScanRecords(false, [&] {
        order.push_back(m->Find());
        return true;
      });
      for (int32_t group : order)
        if (group >= 0) m->Feed(group, row);
    });
  } else {
    grouping = vxos::TickCount64();
    if (fill) ssScanGroups(context, inter.Proxy, result.Proxy, sources, aggregates, g);
  }
  TvxSqlTableProxy* r = result.Release();
  FreeProxy(inter.Release());
  if (block && block->Logging) block->sbLog("Elapsed (grouping):" + std::to_string(vxos::TickCount64() - grouping));
  return r;
}

void TvxSqlSELECT::ssScanGroups(TvxSqlContext* context, TvxSqlTableProxy* inter, TvxSqlTableProxy* result,
                                const std::vector<TvxSqlFieldProxy*>& sources,
                                const std::vector<TvxSqlAggregate*>& aggregates, int32_t g,
                                const std::function<void(const std::function<void(bool)>& row)>& feed) {
  TGroupScan scan(this, context, inter, result, sources, aggregates, g);
  scan.Start();
  InTransaction(DatabaseOf(this), [&] {
    if (feed) {
      feed([&](bool groupStart) { scan.Row(true, groupStart); });
    } else {
      inter->ScanRecords(false, [&] {
        scan.Row(false, false);
        return true;
      });
    }
    scan.Finish();
  });
  if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Logging)
    block->sbLog("Groups written:" + std::to_string(scan.Written()));
}

// ---- plain path ------------------------------------------------------------------------------

TvxSqlTableProxy* TvxSqlSELECT::ssBuildPlain(TvxSqlContext* context, bool fill, bool twoRowsEnough,
                                             TvxSqlTableProxy* reuse, int32_t& rowsRead) {
  if (!DatabaseOf(this)) RaiseCannotOpenTable(IntoName.Get());
  if (NodeIsNamed(GetParent(), "TvxSqlCPExists")) twoRowsEnough = true;
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  if (LiveRequested && !ssIsNested()) {
    if (TvxSqlTableProxy* live = ssTryLiveResult(context)) {
      if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Logging) block->sbLog("Result is live");
      if (reuse) FreeIfOwned(reuse, this);
      return live;
    }
  }
  LiveRequested = 0;
  if (!SelectionList || SelectionList->snlGetCount() == 0)
    throw EvxBaseException::CreateMsg("Query has no result columns.");

  // Reuse a previous result of the same layout.
  TvxSqlTableProxy* result = nullptr;
  if (reuse) {
    bool fits = reuse->Temporary && reuse->stpGetFieldCount() == Columns->clGetCount();
    for (int32_t i = 0; fits && i < Columns->clGetCount(); ++i)
      fits = Columns->clGetItem(i)->Info->GetResultType(context) == reuse->stpGetField(i)->sfpGetRealType();
    if (fits) {
      reuse->DeleteAllRecords();
      result = reuse;
    } else {
      ResultFilled = false;
      FreeIfOwned(reuse, this);
    }
  }
  if (!result) {
    const std::vector<std::string> names = ssOrderColumnsNotSelected();
    if (Distinct && !names.empty())
      throw EvxBaseException::CreateMsg("For DISTINCT queries, ORDER BY can list only items present in the selection list");
    for (const std::string& name : names) {
      std::string table, column;
      if (name.find('.') != std::string::npos)
        vxSqlSplitAtChar('.', name, table, column);
      else
        column = name;
      column = vxSqlUnquote(column);
      if (!Columns->Contains(name)) {
        auto e = MakeColumnExpression(this, table, column);
        Columns->AddHidden(name, e.release());
      }
    }
    TvxSqlFieldDefList defs;
    for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
      TvxColumn* c = Columns->clGetItem(i);
      TvxSqlSimpleExpression* e = ColumnExpression(c);
      if (e && e->IsNullLiteral())
        throw EvxBaseException::CreateMsg("NULL must be cast to a specific type in this context");
      TvxLocaleDescriptor* locale = e ? e->GetLocaleDescriptor(context) : nullptr;
      DefineResultField(defs, c->coGetName(), c->Info->GetResultType(context), c->Info->GetResultSize(context),
                        c->Info->GetResultDecimals(context), c->Hidden != 0, locale);
    }
    result = database->CreateTempTable(this, &defs);
  }
  TProxyGuard guard{result};

  bool done = true;
  if (ssWhereAdmitsRows(context)) {
    TvxSqlRowBuilder* builder = ssEnsureRowBuilder(context);
    builder->srbResetOutput();
    for (int32_t i = 0; i < Columns->clGetCount(); ++i) {
      TvxSqlSimpleExpression* e = ColumnExpression(Columns->clGetItem(i));
      TvxSqlFieldProxy* f = e ? e->GetFieldProxy(context) : nullptr;
      if (f)
        builder->AddCopyField(f, result->stpGetField(i));
      else
        builder->AddOutputExpression(e, result->stpGetField(i));
    }
    // The walk writes its rows in ascending key order with NULLs first: an
    // ORDER BY of leading key fields of numbers, dates or times in that
    // order (ascending, NULLs first, no collation) is met as they come, as
    // a stable sort of them would leave them (1). Walked the other way it
    // writes them descending with NULLs last, which meets an ORDER BY of
    // every key field in order, each descending with NULLs last: the rows
    // are distinct over those fields, so no two rows tie (2). 0: neither.
    const auto walkServesOrder = [&](const TvxSqlKeyIteration& walk) -> int32_t {
      if (!OrderList || OrderList->snlGetCount() == 0 || OrderList->snlGetCount() > walk.KeyFields) return 0;
      TvxIndexDescriptor* index = walk.Table->FindIndexByName(walk.Index);
      auto* key = index ? dynamic_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor()) : nullptr;
      if (!key) return 0;
      const bool reversed = OrderList->GetOrderItem(0)->Desc;
      if (reversed && OrderList->snlGetCount() != walk.KeyFields) return 0;  // Q585
      for (int32_t i = 0; i < OrderList->snlGetCount(); ++i) {
        TvxSqlOrderItem* item = OrderList->GetOrderItem(i);
        const bool nullsAsWalked = reversed ? NullsLast(item) : item->NullOrder == vxnoNullsFirst;
        if (item->Desc != reversed || !nullsAsWalked || item->IgnoreCase || item->Locale != 0 ||
            item->CompareFlags || !item->GetCollation().empty())
          return 0;
        int32_t field = -1;
        try {
          field = ssFindOrderField(result, item);
        } catch (...) {
          return 0;  // the sort reports it
        }
        TvxSqlSimpleExpression* e =
            field >= 0 && field < Columns->clGetCount() ? ColumnExpression(Columns->clGetItem(field)) : nullptr;
        TvxSqlFieldProxy* column = e ? e->GetFieldProxy(context) : nullptr;
        if (!column || column->GetOwner() != walk.Table ||
            column->GetFieldNumber() != key->GetKeyField(i)->GetFieldNumber())
          return 0;
        switch (walk.Keys->GetKeyFieldEngine(i)->GetFieldType()) {
          case vxtByte: case vxtWord16: case vxtWord32: case vxtAutoInc: case vxtInt8: case vxtInt16: case vxtInt32:
          case vxtInt64: case vxtDate: case vxtTime: case vxtDateTime: case vxtSingle: case vxtDouble: case vxtCurrency:
            break;
          default: return 0;
        }
      }
      return reversed ? 2 : 1;
    };
    bool walked = false, walkOrdered = false;
    if ((Distinct || ValueSetMode) && fill) {
      if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Logging && block->Verbose)
        block->sbLogVerbose("*** Distinct query");
      done = false;
      if (InternalTables->Count() == 1 && !InternalTables->GetItem(0)->GetProxy()->Temporary) {
        std::vector<std::string> names;
        bool plain = true;
        for (int32_t i = 0; i < Columns->clGetCount() && plain; ++i) {
          TvxSqlSimpleExpression* e = ColumnExpression(Columns->clGetItem(i));
          TvxSqlFieldProxy* f = e ? e->GetFieldProxy(context) : nullptr;
          plain = f != nullptr;
          if (f) names.push_back(f->sfpGetName());
        }
        done = plain && InternalTables->GetItem(0)->GetProxy()->HasUniqueIndexOn(names, RewriteDistinct);
      }
      // The distinct keys of an index led by the selected columns are the
      // rows, written without reading a row.
      TvxSqlKeyIteration iteration;
      if (!ssInRoutineOrLoop() && FindIterationIndex(context, iteration)) {
        const int32_t served = walkServesOrder(iteration);
        // Q585: read the other way only for an ORDER BY of every key field.
        VX_ASSERT_INVARIANT(served != 2 || OrderList->snlGetCount() == iteration.KeyFields);
        if (served == 2) iteration.Backward = !iteration.Backward;
        ssWalkKeys(context, iteration, result, {}, twoRowsEnough ? 2 : -1);
        walkOrdered = served != 0;
        rowsRead = static_cast<int32_t>(std::min<int64_t>(iteration.KeysRead, INT32_MAX));
        walked = true;
        done = true;
        builder->OrderRequested = false;
      }
    }
    bool delivered = false, presorted = walked && walkOrdered;
    if (fill && !walked) {
      builder->SetResultTable(result);
      // ORDER BY without DISTINCT: the builder is asked for the order, and
      // when an index of the one table delivers it the rows are written as
      // they come (TOP cuts the build); otherwise it clears the limit.
      const bool lookupOperandFirst = (NodeIsNamed(GetParent(), "TvxSqlIn") && !ValueSetMode) ||
                                      NodeIsNamed(GetParent(), "TvxSqlCPMatch");
      const bool orderAsked = done && !Distinct && !lookupOperandFirst && OrderList && OrderList->snlGetCount() > 0 &&
                              InternalTables->Count() == 1;
      builder->OrderRequested = orderAsked;
      builder->SetOrderDescriptor(orderAsked ? MakeOrderByIndex(context, result, nullptr) : nullptr);
      builder->MustReevaluate = [this](TvxSqlContext* c) { return ValueSetMode != 0 || MustReevaluate(c); };
      builder->RowsToSkip = 0;
      if (!done)
        builder->RowLimit = -1;
      else if (twoRowsEnough)
        builder->RowLimit = 2;
      else if (TopCount < 0 || TopPercent || (OrderList && OrderList->snlGetCount() > 0 && !orderAsked))
        builder->RowLimit = -1;
      else {
        builder->RowLimit = TopCount;
        builder->RowsToSkip = TopStart >= 1 ? TopStart - 1 : 0;
      }
      TvxSqlCondExp* where = Where.get();
      builder->Contains = where ? where->GetContainsPredicate() : nullptr;
      if (builder->Contains && builder->GetTableCount() > 1)
        throw EvxBaseException::CreateMsg("CONTAINS search on multi-table queries is not currently supported");
      for (int32_t i = 0; i < InternalTables->Count(); ++i) InternalTables->GetItem(i)->Refresh(context);
      // Rows byte for byte equal to one already written are left out before
      // the distinct copy, which still decides equality by value (and gives
      // the order); BLOB fields live outside the record and keep every row.
      TImageTable seen(static_cast<size_t>(result->GetRecordLength()));
      size_t seenBytes = 0;
      if (!done && !HasFieldOf(result, IsBlob)) {
        builder->WriteFilter = [&seen, &seenBytes, result] {
          if (seenBytes > vxSqlQueryMemoryLimit) return true;
          const uint8_t* image = result->GetRecordBuffer();
          const uint64_t hash = seen.Hash(image);
          if (seen.Find(hash, image) >= 0) return false;
          seen.Add(hash, image);
          // Counted as a held string would cost, so the limit stops the
          // filter where it always has.
          seenBytes += static_cast<size_t>(result->GetRecordLength()) + 48;
          return true;
        };
      }
      // ORDER BY without DISTINCT: the rows are kept in memory, sorted and
      // written once in order; past the memory limit the rows kept so far
      // go into the result in build order and the ordered copy follows.
      const bool lookupOperandEarly = (NodeIsNamed(GetParent(), "TvxSqlIn") && !ValueSetMode) ||
                                      NodeIsNamed(GetParent(), "TvxSqlCPMatch");
      std::unique_ptr<TOrderedRows> presort;
      bool presortSpilled = false;
      if (done && !lookupOperandEarly && OrderList && OrderList->snlGetCount() > 0 &&
          !HasFieldOf(result, IsBlobOrAutoInc) && !OrderFiltersRows(OrderList.get())) {
        presort = std::make_unique<TOrderedRows>(
            context, result, ssOrderKeys(result), true,
            [&](TvxDataDictionary& d) { return MakeOrderByIndex(context, result, &d); });
        builder->WriteFilter = [&presort, &presortSpilled, result, builder] {
          // Rows the builder delivers in order go straight into the result.
          if (presortSpilled || builder->GetOrderState() == 2) return true;
          if (presort->Fits()) {
            presort->Add(0);
            return false;
          }
          // Past the limit: the rows kept so far into the result in build
          // order, then this one.
          const std::vector<uint8_t> current(result->GetRecordBuffer(),
                                             result->GetRecordBuffer() + result->GetRecordLength());
          for (uint32_t row = 0; row < presort->Count(); ++row) {
            presort->Load(row);
            result->InsertRecord(false);
          }
          std::copy(current.begin(), current.end(), result->GetRecordBuffer());
          presortSpilled = true;
          return true;
        };
        builder->WriteFilterKeepsOrdered = true;
      }
      struct TFilterReset {
        TvxSqlRowBuilder* Builder;
        ~TFilterReset() {
          Builder->WriteFilter = nullptr;
          Builder->WriteFilterKeepsOrdered = false;
        }
      } filterReset{builder};
      InTransaction(database, [&] {
        result->BeginBulkInsert();
        try {
          builder->Execute(context, IndexSwitch != 0, TvxSqlRowHandler(), vxojNone, nullptr, rowsRead);
          if (presort && !presortSpilled && !(builder->OrderRequested && builder->GetOrderState() == 2)) {
            const std::vector<uint32_t> order = presort->Sort();
            for (size_t i = 0; i < order.size(); ++i) {
              if (i + kLoadAhead < order.size()) presort->Prefetch(order[i + kLoadAhead]);
              presort->Load(order[i]);
              result->InsertRecord(false);
            }
          }
          // Nothing reads the result before its caller does: no distinct
          // copy, sort, TOP after the build or lookup copy follows.
          const bool ordered = OrderList && OrderList->snlGetCount() > 0;
          const bool inOrder = (builder->OrderRequested && builder->GetOrderState() == 2) ||
                               (presort && !presortSpilled);
          result->HoldResultRows = resultForCaller_ && done && !lookupOperandEarly && !TopPercent &&
                                   (!ordered || (inOrder && TopCount < 0));
        } catch (...) {
          result->EndBulkInsert(true);
          throw;
        }
        result->EndBulkInsert(false);
      });
      delivered = builder->OrderRequested && builder->GetOrderState() == 2;
      presorted = delivered || (presort && !presortSpilled);
    }
    if (fill) {
      if (!done) {
        TvxSqlTableProxy* d = result->CopyDistinct(context, this, false, BlobCopySwitch != 0,
                                                   ssInViewDefinition() ? 1 : 0, true, false);
        FreeProxy(guard.Release());
        result = d;
        guard.Proxy = d;
      }
      const bool lookupOperand = (NodeIsNamed(GetParent(), "TvxSqlIn") && !ValueSetMode) ||
                                 NodeIsNamed(GetParent(), "TvxSqlCPMatch");
      const bool ordered = OrderList && OrderList->snlGetCount() > 0;
      // TOP the builder could not apply (after the distinct copy, the sort
      // or as a percentage) is applied here, also to the operand of a
      // lookup: its rows are the first ones of the order, not all of them.
      const bool topAfterBuild = !done || walked || TopPercent || (ordered && !delivered);
      if (!lookupOperand || (TopCount >= 0 && topAfterBuild)) {
        if (ordered && !presorted) {
          TvxSqlTableProxy* o = ssSortResult(context, result);
          if (o != result) {
            FreeProxy(guard.Release());
            result = o;
            guard.Proxy = o;
          }
        }
        // TOP after the distinct copy and the sort (the builder's limit
        // counted rows in build order, not distinct or ordered rows).
        if (topAfterBuild) {
          TvxSqlTableProxy* t = ssApplyTop(result);
          if (t != result) {
            FreeProxy(guard.Release());
            result = t;
            guard.Proxy = t;
          }
        }
      }
      if (lookupOperand) {
        TvxSqlTableProxy* s = result->CopySorted(this);
        FreeProxy(guard.Release());
        result = s;
        guard.Proxy = s;
        result->SetIndex("#SORTINDEX");
      }
    }
  }
  result = guard.Release();
  result->SetOwner(this);
  if (fill) ssNumberSystemRows(result);
  return result;
}

TvxSqlTableProxy* TvxSqlSELECT::ssApplyTop(TvxSqlTableProxy* result) {
  if (TopCount < 0) return result;
  const int64_t c = result->GetRecordCount();
  const int64_t n = TopPercent ? static_cast<int64_t>(TopCount) * c / 100 : TopCount;
  if (n >= c && TopStart < 2) return result;
  const int64_t skip = TopStart >= 1 ? TopStart - 1 : 0;
  TvxSqlTableProxy* copy = result->CopyRange(this, n, skip, BlobCopySwitch != 0, ssInViewDefinition() ? 1 : 0);
  return copy;
}

TvxSqlTableProxy* TvxSqlSELECT::OpenResult(TvxSqlContext* context, bool fill, bool twoRowsEnough,
                                           TvxSqlTableProxy* reuse, int32_t& rowsRead) {
  BeginUse();
  try {
    if (!Bound) Bind(0, context);
    TvxSqlTableProxy* result = nullptr;
    if (Having || HasAggregates || GroupColumnList)
      result = GroupColumnList ? ssBuildGrouped(context, fill, rowsRead, reuse)
                               : ssBuildAggregated(context, fill, reuse, rowsRead);
    else
      result = ssBuildPlain(context, fill, twoRowsEnough, reuse, rowsRead);
    // The steps after the paths free the result when they fail (an ORDER BY
    // name refused, say).
    TProxyGuard guard{result};
    // DISTINCT over the groups (the aggregate-only path has one row).
    if (result && GroupColumnList && Distinct && fill) {
      TvxSqlTableProxy* d =
          result->CopyDistinct(context, this, false, BlobCopySwitch != 0, ssInViewDefinition() ? 1 : 0, true, false);
      FreeProxy(guard.Release());
      result = guard.Proxy = d;
    }
    if (result && (GroupColumnList || HasAggregates || Having) && fill && OrderList &&
        !NodeIsNamed(GetParent(), "TvxSqlIn") && !NodeIsNamed(GetParent(), "TvxSqlCPMatch")) {
      TvxSqlTableProxy* o = ssSortResult(context, result);
      if (o != result) {
        FreeProxy(guard.Release());
        result = guard.Proxy = o;
      }
    }
    // TOP cuts the grouped and the aggregate-only results alike (TOP 0 of
    // a COUNT(*) is no row, TOP 1, 2 skips its one row).
    if (result && (GroupColumnList || HasAggregates || Having) && fill && TopCount >= 0) {
      TvxSqlTableProxy* t = ssApplyTop(result);
      if (t != result) {
        FreeProxy(guard.Release());
        result = guard.Proxy = t;
      }
    }
    // The operand of an IN lookup (not read as a value set) or of MATCH is
    // a copy sorted over all its orderable fields, as the plain path's is:
    // the key relation's scan of an IN passes over equal values that stand
    // together, and groups of equal values would stand apart otherwise.
    if (result && (GroupColumnList || HasAggregates || Having) && fill &&
        ((NodeIsNamed(GetParent(), "TvxSqlIn") && !ValueSetMode) || NodeIsNamed(GetParent(), "TvxSqlCPMatch"))) {
      TvxSqlTableProxy* s = result->CopySorted(this);
      FreeProxy(guard.Release());
      result = guard.Proxy = s;
      result->SetIndex("#SORTINDEX");
    }
    guard.Release();
    if (result) result->SetOwner(this);
    EndUse();
    return result;
  } catch (...) {
    EndUse();
    throw;
  }
}

// ---- join result ----------------------------------------------------------------------------

void TvxSqlJoinTableExp::sjReleaseRowBuilder() {
  delete rowBuilder_;
  rowBuilder_ = nullptr;
}


void TvxSqlJoinTableExp::sjBuild(bool fill, TvxSqlContext* context, TvxSqlTableProxy* reuse,
                                 const std::vector<bool>* only) {
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  if (!database) RaiseCannotOpenTable(Left ? Left->GetDisplayName() : std::string());
  TvxSqlTableProxy* result = nullptr;
  if (reuse) {
    reuse->DeleteAllRecords();
    result = reuse;
  } else {
    TvxSqlFieldDefList defs;
    sjBuildFieldDefs(context, defs);
    result = database->CreateTempTable(this, &defs);
    for (size_t i = 0; i < columns_.size(); ++i)
      if ((columns_[i].Field && columns_[i].Field->Merged) || columns_[i].CoalesceLeft)
        result->stpGetField(static_cast<int32_t>(i))->Merged = true;
  }
  TProxyGuard guard{result};
  TvxSqlNode* owner = snGetOwnerSelect();
  auto* select = vxSqlNodeIs(owner, &TvxSqlSELECT::ClassInfo()) ? static_cast<TvxSqlSELECT*>(owner) : nullptr;
  if (!rowBuilder_) {
    rowBuilder_ = new TvxSqlRowBuilder(context, select, this, database, select ? select->srnGetOwnerBlock() : nullptr,
                                       generated_ ? generated_.get() : OnCondition.get(),
                                       GetRootNode() ? GetRootNode()->BlobCopySwitch : 0,
                                       select && select->ssIsNested());
    rowBuilder_->AddTable(leftTable_);
    rowBuilder_->AddTable(rightTable_);
  }
  if (!Natural && !UsingList && select && select->SelectionList)
    for (int32_t i = 0; i < select->SelectionList->snlGetCount(); ++i) {
      const std::string text = NodeText(select->SelectionList->GetItem(i));
      if (leftTable_->FieldByName(text) && rightTable_->FieldByName(text))
        throw EvxBaseException::CreateMsgFmt("Ambiguous column reference in selection list: Field \"%s\" in (%s)",
                                             text.c_str(), NodeText(select->SelectionList.get()).c_str());
    }
  rowBuilder_->srbResetOutput();
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (only && i < only->size() && !(*only)[i]) continue;
    TvxSqlFieldProxy* target = result->stpGetField(static_cast<int32_t>(i));
    if (columns_[i].Expression)
      rowBuilder_->AddOutputExpression(columns_[i].Expression.get(), target);
    else
      rowBuilder_->AddCopyField(columns_[i].Field, target);
  }
  if (fill) {
    rowBuilder_->SetResultTable(result);
    const uint8_t kind = Kind == 2 ? vxojLeft : Kind == 3 ? vxojRight : Kind == 4 ? vxojFull : vxojNone;
    sjFillDeferredSides(context, false);
    InTransaction(database, [&] {
      result->BeginBulkInsert();
      try {
        if (leftRefresh_) leftRefresh_(context);
        if (rightRefresh_) rightRefresh_(context);
        int32_t rows = 0;
        rowBuilder_->Execute(context, !GetRootNode() || GetRootNode()->IndexSwitch != 0, TvxSqlRowHandler(), kind,
                             nullptr, rows);
      } catch (...) {
        result->EndBulkInsert(true);
        throw;
      }
      result->EndBulkInsert(false);
    });
    if (NodeIsNamed(GetParent(), "TvxSqlIn") || NodeIsNamed(GetParent(), "TvxSqlCPMatch")) {
      TvxSqlTableProxy* s = result->CopySorted(this);
      FreeProxy(guard.Release());
      guard.Proxy = s;
    }
  }
  result_ = guard.Release();
  result_->SetOwner(this);
}

std::optional<int64_t> TvxSqlJoinTableExp::sjCountWeighed(TvxSqlContext* context, TvxSqlJoinTableExp* join,
                                                          TvxSqlTableProxy* other) {
  // The condition: equalities, each of a column of the kept join's result
  // that holds a stored field of one of its sides as it is (type,
  // decimals, locale) with a column of the other side, which compare as
  // the join keys of those fields compare (J1 of the join keys).
  if (generated_ || Natural || UsingList || !OnCondition || OnCondition->GetTermCount() != 1) return std::nullopt;
  TvxSqlTableProxy* joined = join->result_;
  TvxSqlJoinKeys keys;
  std::vector<TvxSqlFieldProxy*> keptFields, otherFields;
  for (auto& f : OnCondition->GetTerm(0)->Factors) {
    TvxSqlFieldProxy *a = nullptr, *b = nullptr;
    if (!vxSqlFactorJoinRelation(context, f.get(), joined, other, a, b) || a->GetOwner() != joined ||
        b->GetOwner() != other)
      return std::nullopt;
    const auto at = static_cast<size_t>(a->GetFieldNumber());
    if (at >= join->columns_.size()) return std::nullopt;
    const TColumn& c = join->columns_[at];
    auto* field = dynamic_cast<TvxSqlTableFieldProxy*>(c.Field);
    if (!field || c.Expression || c.CoalesceLeft || field->Merged ||
        (field->GetOwner() != join->leftTable_ && field->GetOwner() != join->rightTable_) ||
        field->sfpGetRealType() != a->sfpGetRealType() || field->sfpGetRealType() != b->sfpGetRealType() ||
        field->sfpGetDecimals() != a->sfpGetDecimals())
      return std::nullopt;
    uint32_t locale[2] = {0, 0}, flags[2] = {0, 0};
    vxSqlComparisonLocale(a->sfpGetLocale(), b->sfpGetLocale(), locale[0], flags[0]);
    vxSqlComparisonLocale(field->sfpGetLocale(), b->sfpGetLocale(), locale[1], flags[1]);
    if (locale[0] != locale[1] || flags[0] != flags[1]) return std::nullopt;
    keys.Add(field, b);
    keptFields.push_back(field);
    otherFields.push_back(b);
  }
  if (!keys.Encodable()) return std::nullopt;
  // The other side's rows by the byte form of their key (J4: equal forms
  // exactly where the keys are equal), and those whose key holds a NULL.
  const bool inPlace = keys.ReadsInPlace();
  std::string form;
  std::vector<TvxVariant> values;
  // 1: the form of `side`'s current key, 0: a NULL in it, -1: no form.
  const auto formOf = [&](int side) {
    form.clear();
    if (inPlace) return keys.ReadHashForm(side, form) ? 1 : 0;
    if (!keys.Read(context, side, side == 0 ? keptFields : otherFields, values)) return 0;
    return keys.Encode(values.data(), form) ? 1 : -1;
  };
  struct TRows {
    uint64_t Count = 0;
    bool Matched = false;
  };
  std::unordered_map<std::string, TRows> rows;
  uint64_t nullRows = 0;
  bool formed = true;
  size_t bytes = 0;
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  InTransaction(database, [&] {
    other->ResetRange();
    for (bool ok = other->First(); ok && formed; ok = other->Next()) {
      const int got = formOf(1);
      if (got == 0) {
        ++nullRows;
        continue;
      }
      TRows& r = rows[form];
      if (r.Count++ == 0) bytes += form.size() + 64;
      formed = got > 0 && bytes <= vxSqlQueryMemoryLimit;
    }
    other->ResetRange();
  });
  if (!formed) return std::nullopt;
  TvxSqlNode* select = snGetOwnerSelect();
  TvxSqlBlock* block =
      vxSqlNodeIs(select, &TvxSqlSELECT::ClassInfo()) ? static_cast<TvxSqlSELECT*>(select)->srnGetOwnerBlock() : nullptr;
  if (block && block->Logging && block->Verbose)
    block->sbLogVerbose("Counting the rows of the kept join, each weighed by the rows of " +
                        vxSqlTableDisplayName(other) + " it matches");
  // Each row of the kept join stands for the other side's rows it matches,
  // or for itself NULL-extended where it matches none.
  const auto weigh = [&]() -> uint64_t {
    const int got = formOf(0);
    formed = formed && got >= 0;
    if (got <= 0) return 1;
    const auto found = rows.find(form);
    if (found == rows.end()) return 1;
    found->second.Matched = true;
    return found->second.Count;
  };
  int64_t count = join->sjCountRows(context, weigh, keptFields);
  if (!formed) return std::nullopt;  // a key without form: counted as before
  // A full join adds the other side's rows no row matched.
  if (Kind == 4) {
    count += static_cast<int64_t>(nullRows);
    for (const auto& [key, r] : rows)
      if (!r.Matched) count += static_cast<int64_t>(r.Count);
  }
  return count;
}

int64_t TvxSqlJoinTableExp::sjCountRows(TvxSqlContext* context, const std::function<uint64_t()>& weigh,
                                        const std::vector<TvxSqlFieldProxy*>& weighColumns) {
  const TUse use(this);
  Bind(context);
  if (!result_) sjBuild(false, context, nullptr);  // defines the result and sets the builder up
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  if (!database) RaiseCannotOpenTable(Left ? Left->GetDisplayName() : std::string());
  // An outer join one of whose sides has no rows gives each row of its
  // kept side once, NULL-extended, whatever the condition: where the kept
  // side is a join expression bound for this count (defined, not filled),
  // its own count is this join's, and neither side is written or read.
  // With rows, an equi-join's kept join is counted with each of its rows
  // weighed by the other side's rows it matches (sjCountWeighed).
  if (deferSides_ && !leftRefresh_ && !rightRefresh_ && Kind >= 2 && Kind <= 4 && !weigh) {
    const auto deferred = [](TvxSqlTableProxy* table) -> TvxSqlJoinTableExp* {
      TvxSqlNode* owner = table ? table->GetOwner() : nullptr;
      auto* join = owner && owner->InheritsFrom(TvxSqlJoinTableExp::ClassInfo())
                       ? static_cast<TvxSqlJoinTableExp*>(owner)
                       : nullptr;
      return join && join->sjGetResult() == table && !join->sjIsFilled() ? join : nullptr;
    };
    for (int kept = 0; kept < 2; ++kept) {
      TvxSqlTableProxy* other = kept == 0 ? rightTable_ : leftTable_;
      TvxSqlJoinTableExp* join = deferred(kept == 0 ? leftTable_ : rightTable_);
      if ((Kind != 4 && Kind != (kept == 0 ? 2 : 3)) || !join || !other || deferred(other)) continue;
      bool empty = false;
      InTransaction(database, [&] {
        other->ResetRange();
        empty = !other->First();
        other->ResetRange();
      });
      if (!empty) {
        if (const std::optional<int64_t> count = sjCountWeighed(context, join, other)) return *count;
        continue;
      }
      TvxSqlNode* select = snGetOwnerSelect();
      TvxSqlBlock* block = vxSqlNodeIs(select, &TvxSqlSELECT::ClassInfo())
                               ? static_cast<TvxSqlSELECT*>(select)->srnGetOwnerBlock()
                               : nullptr;
      if (block && block->Logging && block->Verbose)
        block->sbLogVerbose("The other side has no rows: counting the rows of the kept join alone");
      return join->sjCountRows(context);
    }
  }
  // No outputs and no result table: the default writer counts each row it
  // would have written, and the build reads no column for an output (a
  // table reached through a key may be read from its keys alone).
  rowBuilder_->srbResetOutput();
  rowBuilder_->SetResultTable(nullptr);
  const uint8_t kind = Kind == 2 ? vxojLeft : Kind == 3 ? vxojRight : Kind == 4 ? vxojFull : vxojNone;
  sjFillDeferredSides(context, true);
  struct TWeigh {
    TvxSqlRowBuilder* Builder;
    ~TWeigh() {
      Builder->Weigh = nullptr;
      Builder->WeighColumns.clear();
    }
  } weighing{rowBuilder_};
  rowBuilder_->Weigh = weigh;
  rowBuilder_->WeighColumns = weighColumns;
  InTransaction(database, [&] {
    if (leftRefresh_) leftRefresh_(context);
    if (rightRefresh_) rightRefresh_(context);
    int32_t rows = 0;
    rowBuilder_->Execute(context, !GetRootNode() || GetRootNode()->IndexSwitch != 0, TvxSqlRowHandler(), kind,
                         nullptr, rows);
  });
  return rowBuilder_->GetRowsWritten();
}

// ---- set operations -------------------------------------------------------------------------

namespace {

// The column definitions of a set operation: the first operand's, each
// type widened over the further operands (column names from the first).
// Operands of a set operation differ in width; the message names the
// whole table expression.
[[noreturn]] void RaiseColumnCountMismatch(const TvxSqlNode* expression) {
  throw EvxBaseException::CreateMsgFmt("Column number mismatch in UNION/EXCEPT/INTERCEPT statement:\"%s\"",
                                       Narrow(expression->SQLText()).c_str());
}

std::unique_ptr<TvxSqlFieldDefList> MergedDefs(const std::vector<TvxSqlTableProxy*>& operands) {
  auto defs = operands[0]->GetFieldDefs();
  for (size_t k = 1; k < operands.size(); ++k) {
    auto other = operands[k]->GetFieldDefs();
    for (int32_t i = 0; i < defs->sfdlGetCount() && i < other->sfdlGetCount(); ++i) {
      TvxSqlFieldDef* a = defs->sfdlGetItem(i);
      TvxSqlFieldDef* b = other->sfdlGetItem(i);
      uint8_t combined = a->FieldType;
      if (!vxSqlCombineTypes(a->FieldType, b->FieldType, combined))
        throw EvxBaseException::CreateMsgFmt("Union/except/intersect error: Types %s and %s are not compatible",
                                             Trim(FieldTypeToSqlText(a->FieldType, 0, 0)).c_str(),
                                             Trim(FieldTypeToSqlText(b->FieldType, 0, 0)).c_str());
      a->FieldType = combined;
      a->Units = std::max(a->Units, b->Units);
      // Character decimals (blank padding) only when both columns pad.
      if (vxSqlIsStringType(combined) && (a->Decimals == 0 || b->Decimals == 0))
        a->Decimals = 0;
      else
        a->Decimals = std::max(a->Decimals, b->Decimals);
      a->Required = false;
    }
  }
  return defs;
}

// Appends every row of `source` to `target`, field i to field i.
void AppendRows(TvxSqlTableProxy* source, TvxSqlTableProxy* target, bool blobReference) {
  TvxSqlRecordCopier copier(true, blobReference);
  for (int32_t i = 0; i < source->stpGetFieldCount() && i < target->stpGetFieldCount(); ++i)
    copier.AddField(source->stpGetField(i), target->stpGetField(i));
  for (bool ok = source->First(); ok; ok = source->Next()) {
    target->InitRecord();
    copier.Execute();
    target->InsertRecord(false);
  }
}

// Row equality of set operations: two Nulls are equal, one Null differs.
bool RowsEqual(TvxSqlTableProxy* a, TvxSqlTableProxy* b) {
  const int32_t n = std::min(a->stpGetFieldCount(), b->stpGetFieldCount());
  for (int32_t i = 0; i < n; ++i) {
    TvxVariant x, y;
    a->stpGetField(i)->GetValue(nullptr, x);
    b->stpGetField(i)->GetValue(nullptr, y);
    const bool nx = x.IsNull() || x.IsEmpty(), ny = y.IsNull() || y.IsEmpty();
    if (nx && ny) continue;
    if (nx || ny) return false;
    if (CompareVariantsFast(x, y, 0, 0) != vxcfEqual) return false;
  }
  return true;
}

// The distinct rows of `t` as a new proxy (freeing `t` when `owner` owns it).
TvxSqlTableProxy* Distinct(TvxSqlTableProxy* t, TvxSqlNode* owner, bool blobReference) {
  TvxSqlTableProxy* d = nullptr;
  try {
    d = t->CopyDistinct(nullptr, owner, false, true, blobReference ? 1 : 0, true, false);
  } catch (...) {
    FreeIfOwned(t, owner);  // a refused copy does not leave `t` behind
    throw;
  }
  FreeIfOwned(t, owner);
  return d;
}

}  // namespace

TvxSqlTableProxy* TvxSqlNonJoinTableTerm::GetResultTable(TvxSqlContext* context, bool keep) {
  if (Further.empty()) return First ? First->GetResultTable(context, keep) : nullptr;
  const bool inView = HasAncestorNamed(this, {"TvxSqlCREATEVIEW"});
  TvxSqlTableProxy* first = First->GetResultTable(context, true);
  std::vector<TvxSqlTableProxy*> operands{first};
  for (auto& f : Further) {
    TvxSqlTableProxy* r = f->GetResultTable(context, true);
    if (!r || r->stpGetFieldCount() != first->stpGetFieldCount()) {
      // Named by the whole expression, as UNION and EXCEPT name theirs.
      const TvxSqlNode* named = this;
      for (TvxSqlNode* n = GetParent(); n; n = n->GetParent())
        if (vxSqlNodeIs(n, &TvxSqlTableExp::ClassInfo())) {
          named = n;
          break;
        }
      RaiseColumnCountMismatch(named);
    }
    operands.push_back(r);
  }
  auto defs = MergedDefs(operands);
  TvxSqlDatabaseProxy* database = first->GetDatabaseProxy();
  TvxSqlTableProxy* result = database->CreateTempTable(this, defs.get());
  TProxyGuard guard{result};
  InTransaction(database, [&] {
    result->BeginBulkInsert();
    try {
      AppendRows(first, result, inView);
    } catch (...) {
      result->EndBulkInsert(true);
      throw;
    }
    result->EndBulkInsert(false);
  });
  for (size_t k = 0; k < Further.size(); ++k) {
    TvxSqlTableProxy* operand = operands[k + 1];
    std::unique_ptr<TvxSqlTableProxy> ownedOperand;
    if (!Further[k]->All) {
      TvxSqlTableProxy* d = Distinct(guard.Release(), this, inView);
      guard.Proxy = d;
      ownedOperand.reset(operand->CopyDistinct(nullptr, nullptr, false, true, inView ? 1 : 0, true, false));
      operand = ownedOperand.get();
    }
    TvxSqlTableProxy* acc = guard.Proxy;
    const std::vector<uint64_t> accRefs = RefNumbersOf(acc);
    std::vector<uint64_t> opRefs = RefNumbersOf(operand);
    InTransaction(database, [&] {
      for (uint64_t ref : accRefs) {
        if (ref == 0 || !acc->GotoRefNr(ref)) continue;
        bool matched = false;
        for (uint64_t& o : opRefs) {
          if (o == 0 || !operand->GotoRefNr(o)) continue;
          if (RowsEqual(acc, operand)) {
            o = 0;  // an operand row matches once
            matched = true;
            break;
          }
        }
        if (!matched) acc->DeleteRecord();
      }
    });
  }
  for (size_t k = 0; k < operands.size(); ++k) {
    TvxSqlNonJoinTablePrimary* p = k == 0 ? First.get() : Further[k - 1].get();
    if (!p->Select) FreeIfOwned(operands[k], this);
  }
  TvxSqlTableProxy* old = IntersectResult;
  IntersectResult = guard.Release();
  IntersectResult->SetOwner(this);
  if (old && old != IntersectResult) FreeIfOwned(old, this);
  return IntersectResult;
}

TvxSqlTableProxy* TvxSqlTableExp::steSetOperation(TvxSqlContext* context) {
  const bool inView = HasAncestorNamed(this, {"TvxSqlCREATEVIEW"});
  TvxSqlTableProxy* first = steFirstResult(context);
  if (!first) RaiseCannotOpenTable("UNNAMED");
  std::vector<TvxSqlTableProxy*> operands{first};
  for (auto& t : Terms) {
    TvxSqlTableProxy* r = t->GetResultTable(context, true);
    if (!r || r->stpGetFieldCount() != first->stpGetFieldCount()) RaiseColumnCountMismatch(this);
    operands.push_back(r);
  }
  auto defs = MergedDefs(operands);
  TvxSqlDatabaseProxy* database = first->GetDatabaseProxy();
  TProxyGuard guard{database->CreateTempTable(this, defs.get())};
  // Inside the script's explicit transaction the rows go into it; otherwise
  // into a transaction of this operation's own, which alone a failure rolls
  // back (the explicit one stays for its COMMIT or ROLLBACK).
  const bool own = !database->sdpGetInTransaction();
  bool ownOpen = false;
  if (own) {
    const int32_t code = database->StartTransaction(true, false);
    if (code != 0) throw EvxSqlException::CreateCode(code);
    ownOpen = true;
  }
  try {
    AppendRows(first, guard.Proxy, inView);
    for (size_t k = 0; k < Terms.size(); ++k) {
      TvxSqlNonJoinTableTerm* term = Terms[k].get();
      TvxSqlTableProxy* operand = operands[k + 1];
      if (term->Operator == 0) {
        AppendRows(operand, guard.Proxy, inView);
        if (!term->All) {
          if (own) {
            database->Commit();
            ownOpen = false;
          }
          TvxSqlTableProxy* d = Distinct(guard.Release(), this, inView);
          guard.Proxy = d;
          if (own) {
            const int32_t code = database->StartTransaction(true, false);
            if (code != 0) throw EvxSqlException::CreateCode(code);
            ownOpen = true;
          }
        }
      } else if (term->Operator == 1) {
        for (int32_t i = 0; i < defs->sfdlGetCount(); ++i)
          if (!vxSqlIsOrderableType(defs->sfdlGetItem(i)->FieldType))
            throw EvxSqlException::CreateMsgFmt("All columns participating in an EXCEPT statement must be sortable (%s)",
                                                defs->sfdlGetItem(i)->Name.c_str());
        // Each accumulated row with an equal operand row goes; under ALL an
        // operand row takes one row only. The operand's rows are marked as
        // used, never deleted: its result may be a SELECT's held result that
        // the next run of the statement reads again.
        TvxSqlTableProxy* acc = guard.Proxy;
        const std::vector<uint64_t> accRefs = RefNumbersOf(acc);
        std::vector<uint64_t> opRefs = RefNumbersOf(operand);
        for (uint64_t ref : accRefs) {
          if (ref == 0 || !acc->GotoRefNr(ref)) continue;
          for (uint64_t& o : opRefs) {
            if (o == 0 || !operand->GotoRefNr(o)) continue;
            if (!RowsEqual(acc, operand)) continue;
            if (term->All) o = 0;
            acc->DeleteRecord();
            break;
          }
        }
      }
    }
    if (own) {
      database->Commit();
      ownOpen = false;
    }
  } catch (...) {
    if (ownOpen) {
      try {
        database->Rollback();
      } catch (...) {
        // The first failure is the one reported.
      }
    }
    throw;
  }
  for (size_t k = 0; k < Terms.size(); ++k) {
    TvxSqlNonJoinTableTerm* t = Terms[k].get();
    if (operands[k + 1] == t->IntersectResult) {
      t->IntersectResult = nullptr;
      FreeIfOwned(operands[k + 1], t);
    }
  }
  TvxSqlTableProxy* r = guard.Release();
  r->SetOwner(this);
  return r;
}

bool vxSqlTableHasNoDuplicateRows(TvxSqlTableProxy* table) {
  // Two rows are equal when every field is, and a Null equals nothing: the
  // duplicate test of the table proxy (on a result, an index of its own; a
  // stored table is not rewritten for the question, a distinct copy is
  // counted, with Nulls only in rows that differ elsewhere).
  if (table->Temporary) return !table->HasDuplicateRows(nullptr, true);
  std::unique_ptr<TvxSqlTableProxy> distinct(table->CopyDistinct(nullptr, nullptr, false, true, 0, true, false));
  if (distinct->GetRecordCount() == table->GetRecordCount()) return true;
  std::unique_ptr<TvxSqlTableProxy> copy(table->CopyRange(nullptr, table->GetRecordCount(), 0, true, 0));
  return !copy->HasDuplicateRows(nullptr, true);
}

// ---- ORDER BY -------------------------------------------------------------------------------

namespace {

std::string OrderItemName(TvxSqlOrderItem* item) {
  const std::string table = item->Column->Table.Get();
  return table.empty() ? item->Column->Column.Get() : table + "." + item->Column->Column.Get();
}

// The trimmed SQL text of a result column whose source is a single column factor, else empty.
std::string ColumnFactorText(TvxColumn* c) {
  TvxSqlSimpleExpression* e = ColumnExpression(c);
  TvxSqlFac* f = e ? e->SingleFactor() : nullptr;
  if (!f || !f->InheritsFrom(TvxSqlFacColumn::ClassInfo())) return {};
  return NodeText(f);
}

// Order of two values of one key: Nulls by the null order, others by value
// (DESC reverses the values only).

}  // namespace

// ---- GROUP BY order --------------------------------------------------------------------------

namespace {

// Adds `field` (of type `type`) to a grouping key, ascending with NULLs
// first. The groups are told apart by their texts' characters (the scan
// compares them so, whatever the column's locale): a text key orders by
// them too, under a locale of its own that is none, and keeps case, so
// that equal texts stand together where the column's collation would let
// texts it finds equal (ignoring symbols, say) interleave.
void AddGroupKeyField(TvxCompKeyDescriptor* key, int32_t field, uint8_t type) {
  TvxKeyFieldDescriptor* kf;
  if (type == vxtChar || type == vxtWideChar || type == vxtShortString || type == vxtNullString ||
      type == vxtWideString) {
    auto* text = static_cast<TvxTextKeyFieldDescriptor*>(
        key->AddKeyField(field, TvxKeyFieldDescriptor::TClass::Of<TvxExtTextKeyFieldDescriptor>()));
    TvxLocaleDescriptor* none = text->AddLocaleDescriptor();
    none->SetLocale(0);
    none->SetCompareFlags(0);
    text->SetIgnoreCase(false);
    kf = text;
  } else {
    kf = key->AddKeyField(field);
  }
  kf->SetAscending(true);
  kf->SetNullBehaviour(nbTop);
}

}  // namespace

TvxSqlTableProxy* TvxSqlSELECT::ssCreateGroupTable(TvxSqlFieldDefList& defs, int32_t groupFields) {
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  std::unique_ptr<TvxDataDictionary> definition = database->TempTableWithIndexDefinition(&defs, 0, "TempGroupByIndex");
  TvxMainIndicesDescriptor* indices = definition->EnsureIndicesDescriptor();
  auto* key = static_cast<TvxCompKeyDescriptor*>(
      indices->GetIndex(indices->GetIndexFromName("TempGroupByIndex"))->GetKeyDescriptor());
  for (int32_t k = 0; k < groupFields; ++k) AddGroupKeyField(key, k, defs.sfdlGetItem(k)->FieldType);
  return database->CreateTempTableFrom(this, *definition);
}

int32_t TvxSqlSELECT::ssFindGroupField(TvxSqlTableProxy* table, const std::string& name) {
  const std::string n = vxSqlUnquote(name);
  int32_t at = Columns->IndexOf(n);
  const int32_t count = Columns->clGetCount();
  if (at < 0 && n.find('.') != std::string::npos) {
    for (int32_t c = 0; at < 0 && c < count; ++c)
      if (vxSqlSameText(ColumnFactorText(Columns->clGetItem(c)), n)) at = c;
    std::string tableName, column;
    vxSqlSplitAtChar('.', n, tableName, column);
    const int32_t entry = at < 0 ? ssTableNameIndex(tableName) : -1;
    if (entry >= 0) {
      const std::string qualified = InternalTables->GetItem(entry)->Name + "." + column;
      for (int32_t c = 0; at < 0 && c < count; ++c)
        if (vxSqlSameText(ColumnFactorText(Columns->clGetItem(c)), qualified)) at = c;
    }
  } else if (at < 0) {
    const std::string dotted = "." + Upper(n);
    for (int32_t c = 0; at < 0 && c < count; ++c)
      if (Upper(Columns->clGetItem(c)->coGetName()).find(dotted) != std::string::npos) at = c;
    for (int32_t c = 0; at < 0 && c < count; ++c) {
      const std::string text = ColumnFactorText(Columns->clGetItem(c));
      const size_t dot = text.find('.');
      if (dot != std::string::npos && vxSqlSameText(Trim(text.substr(dot + 1)), n)) at = c;
    }
  }
  if (at < 0) return -1;
  TvxSqlFieldProxy* field = table->FieldByName(Columns->clGetItem(at)->coGetName());
  return field ? field->GetFieldNumber() : -1;
}

TvxIndexDescriptor* TvxSqlSELECT::MakeGroupByIndex(TvxSqlTableProxy* table, TvxDataDictionary* dictionary,
                                                   int32_t groupFields) {
  // Item k on the field its name finds; only a choice that takes each
  // grouping field once keeps the groups together, else field k.
  std::vector<int32_t> fields;
  for (int32_t k = 0; k < groupFields; ++k) {
    const int32_t f = ssFindGroupField(table, GroupColumnList->GetItem(k)->GetQualifiedName());
    fields.push_back(f >= 0 && f < groupFields && std::find(fields.begin(), fields.end(), f) == fields.end() ? f : -1);
  }
  if (std::find(fields.begin(), fields.end(), -1) != fields.end())
    for (int32_t k = 0; k < groupFields; ++k) fields[static_cast<size_t>(k)] = k;
  std::unique_ptr<TvxIndexDescriptor> own;
  TvxIndexDescriptor* index;
  if (dictionary) {
    index = dictionary->EnsureIndicesDescriptor()->AddIndex("GroupByIndex", 0, nullptr, nullptr, "", vxDupAllowed);
  } else {
    own = std::make_unique<TvxIndexDescriptor>(nullptr, nullptr, 0, "GroupByIndex");
    index = own.get();
  }
  auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (const int32_t f : fields) AddGroupKeyField(key, f, table->stpGetField(f)->sfpGetRealType());
  own.release();
  return index;
}

void TvxSqlSELECT::ssOrderGroups(TvxSqlContext* context, TvxSqlTableProxy* inter, int32_t groupFields) {
  if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Logging)
    block->sbLog("Ordering grouping table by the GROUP BY columns");
  const int32_t code =
      inter->ApplyOrder(context, [&](TvxDataDictionary& d) { return MakeGroupByIndex(inter, &d, groupFields); });
  if (code == vxec::CapabilityNotSupported)
    throw EvxSqlException::CreateCodeMsg(code, "Not all columns specified in GROUP BY clause are sortable");
  if (code != 0) throw EvxSqlException::CreateCode(code);
}

std::vector<std::string> TvxSqlSELECT::ssOrderColumnsNotSelected() {
  std::vector<std::string> names;
  if (!OrderList) return names;
  for (int32_t i = 0; i < OrderList->snlGetCount(); ++i) {
    TvxSqlOrderItem* item = OrderList->GetOrderItem(i);
    if (!item->Column) continue;
    const std::string n = vxSqlUnquote(OrderItemName(item));
    bool found = Columns->Contains(n);
    if (!found && n.find('.') != std::string::npos) {
      std::string table, column;
      vxSqlSplitAtChar('.', n, table, column);
      for (int32_t c = 0; c < Columns->clGetCount() && !found; ++c) {
        const std::string text = ColumnFactorText(Columns->clGetItem(c));
        found = vxSqlSameText(text, n) ||
                (ssTableNameIndex(table) >= 0 && vxSqlSameText(Columns->clGetItem(c)->coGetName(), column));
      }
    } else if (!found) {
      for (int32_t c = 0; c < Columns->clGetCount() && !found; ++c)
        found = Upper(Columns->clGetItem(c)->coGetName()).find("." + Upper(n)) != std::string::npos;
    }
    if (!found && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void TvxSqlSELECT::ssCheckOrderNameUnique(const std::string& name) {
  // The select-list items an unqualified name may mean: one aliased so, or
  // an unaliased column of that name. Without such an alias, columns of that
  // name from different tables leave the name undecided.
  if (!SelectionList) return;
  TvxSqlFieldRef* first = nullptr;
  bool ambiguous = false;
  for (int32_t i = 0; i < SelectionList->snlGetCount(); ++i) {
    TvxSqlSelection* item = SelectionList->GetItem(i);
    const std::string alias = item->ssGetAliasName();
    if (!alias.empty()) {
      if (vxSqlSameText(alias, name)) return;
      continue;
    }
    TvxSqlFac* f = item->Expression ? item->Expression->SingleFactor() : nullptr;
    if (!f || !f->InheritsFrom(TvxSqlFacColumn::ClassInfo())) continue;
    TvxSqlFieldRef* ref = static_cast<TvxSqlFacColumn*>(f)->Ref();
    if (!ref || ref->IsStar || !vxSqlSameText(ref->sfrGetFieldName(), name)) continue;
    if (!first) {
      first = ref;
      continue;
    }
    if (first->Field && ref->Field ? first->Field != ref->Field
                                   : !vxSqlSameText(first->sfrGetTableName(), ref->sfrGetTableName()))
      ambiguous = true;
  }
  if (ambiguous) throw EvxBaseException::CreateMsgFmt("Ambiguous unqualified column reference: \"%s\"", name.c_str());
}

int32_t TvxSqlSELECT::ssFindOrderField(TvxSqlTableProxy* result, TvxSqlOrderItem* item) {
  if (!item->Column) {
    if (item->Position < 1 || item->Position > Columns->clGetCount())
      throw EvxBaseException::CreateMsg("Column index in ORDER BY out of range: " + std::to_string(item->Position));
    return item->Position - 1;
  }
  const std::string n = vxSqlUnquote(OrderItemName(item));
  std::string table, column;
  if (n.find('.') != std::string::npos)
    vxSqlSplitAtChar('.', n, table, column);
  else
    column = n;
  if (table.empty()) ssCheckOrderNameUnique(column);
  int32_t at = Columns->IndexOf(n);
  for (int32_t c = 0; at < 0 && c < Columns->clGetCount(); ++c)
    if (vxSqlSameText(ColumnFactorText(Columns->clGetItem(c)), n)) at = c;
  if (at < 0 && !table.empty())
    for (int32_t c = 0; at < 0 && c < Columns->clGetCount(); ++c)
      if (vxSqlSameText(Columns->clGetItem(c)->coGetName(), column)) at = c;
  if (at < 0 && table.empty())
    for (int32_t c = 0; at < 0 && c < Columns->clGetCount(); ++c)
      if (Upper(Columns->clGetItem(c)->coGetName()).find("." + Upper(column)) != std::string::npos) at = c;
  if (at < 0 || at >= result->stpGetFieldCount())
    throw EvxBaseException::CreateMsg("Can't resolve order column '" + n + "' at " +
                                      vxSqlTokenPositionText(item->Column->Column.Token));
  return at;
}

std::vector<std::pair<TvxSqlOrderItem*, int32_t>> TvxSqlSELECT::ssOrderKeys(TvxSqlTableProxy* result) {
  std::vector<std::pair<TvxSqlOrderItem*, int32_t>> keys;
  for (int32_t i = 0; i < OrderList->snlGetCount(); ++i)
    keys.emplace_back(OrderList->GetOrderItem(i), ssFindOrderField(result, OrderList->GetOrderItem(i)));
  return keys;
}

TvxIndexDescriptor* TvxSqlSELECT::MakeOrderByIndex(TvxSqlContext*, TvxSqlTableProxy* result,
                                                   TvxDataDictionary* dictionary) {
  std::unique_ptr<TvxIndexDescriptor> own;
  TvxIndexDescriptor* index;
  if (dictionary) {
    // A result ordered before (a reused result of this SELECT) has it already.
    TvxMainIndicesDescriptor* indices = dictionary->EnsureIndicesDescriptor();
    const int existing = indices->GetIndexFromName("OrderByIndex");
    if (existing >= 0) return indices->GetIndex(existing);
    index = indices->AddIndex("OrderByIndex", 0, nullptr, nullptr, "", vxDupAllowed);
  } else {
    own = std::make_unique<TvxIndexDescriptor>(nullptr, nullptr, 0, "OrderByIndex");
    index = own.get();
  }
  auto* key = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor());
  for (const auto& [item, field] : ssOrderKeys(result)) {
    const uint8_t type = result->stpGetField(field)->sfpGetRealType();
    TvxKeyFieldDescriptor* kf;
    if (type == vxtChar || type == vxtWideChar || type == vxtShortString || type == vxtNullString ||
        type == vxtWideString) {
      // The item's locale, else the column's own (id and compare options);
      // the item's compare flags (given with its collation) over either.
      const int32_t locale = item->GetLocale();
      const auto* flags = dynamic_cast<const TvxSqlCompareFlags*>(item->CompareFlags.get());
      TvxFieldsDescriptor* fields = dictionary ? dictionary->GetFieldsDescriptor() : result->GetFieldsDescriptor();
      TvxLocaleDescriptor* own = locale == 0 && flags && fields ? fields->GetField(field)->GetLocaleDescriptor() : nullptr;
      const bool ext = locale != 0 || (own && own->GetLocale() != 0);
      auto* text = static_cast<TvxTextKeyFieldDescriptor*>(
          key->AddKeyField(field, ext ? TvxKeyFieldDescriptor::TClass::Of<TvxExtTextKeyFieldDescriptor>()
                                      : TvxKeyFieldDescriptor::TClass::Of<TvxTextKeyFieldDescriptor>()));
      if (ext) {
        TvxLocaleDescriptor* d = text->AddLocaleDescriptor();
        d->SetLocale(locale != 0 ? static_cast<uint32_t>(locale) : own->GetLocale());
        d->SetCompareFlags(locale != 0 ? 0u : own->GetCompareFlags());
        if (flags) flags->ApplyTo(*d);
      }
      text->SetIgnoreCase(item->IgnoreCase);
      kf = text;
    } else {
      kf = key->AddKeyField(field);
    }
    kf->SetAscending(!item->Desc);
    kf->SetNullBehaviour(static_cast<TvxNullBehaviour>(item->NullOrder <= nbFilterNonNull ? item->NullOrder : uint8_t{nbTop}));
  }
  own.release();
  return index;
}

TvxIndexDescriptor* TvxSqlSELECT::MakeSingleColumnIndex(int32_t resultField, bool descending, bool nullsLast) {
  auto index = std::make_unique<TvxIndexDescriptor>(nullptr, nullptr, 0, "singlecolumnindex");
  TvxKeyFieldDescriptor* kf = static_cast<TvxCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(resultField);
  kf->SetAscending(!descending);
  kf->SetNullBehaviour(nullsLast ? nbBottom : nbTop);
  return index.release();
}

void TvxSqlSELECT::ssOrderResult(TvxSqlContext* context, TvxSqlTableProxy* result) {
  const int32_t code =
      result->ApplyOrder(context, [&](TvxDataDictionary& d) { return MakeOrderByIndex(context, result, &d); });
  if (code != 0) throw EvxSqlException::CreateCode(code);
}

TvxSqlTableProxy* TvxSqlSELECT::ssSortResult(TvxSqlContext* context, TvxSqlTableProxy* result) {
  if (!OrderList || OrderList->snlGetCount() == 0) return result;
  if (RowBuilder && RowBuilder->OrderRequested && RowBuilder->GetOrderState() == 2) return result;
  if (TvxSqlBlock* block = srnGetOwnerBlock(); block && block->Logging) {
    block->sbLog("*** WARNING - no fitting index for row ordering found! ***");
    block->sbLog("Applying manual ordering");
  }
  // Past the memory limit the keys are not held: the result is ordered
  // through an index of its own. So is an order that filters (NO NULLS,
  // NULLS ONLY): the index leaves out the rows its keys filter.
  const uint64_t held = static_cast<uint64_t>(result->GetRecordCount()) *
                        (static_cast<uint64_t>(result->GetRecordLength()) + 32 * OrderList->snlGetCount() + 16);
  if (OrderFiltersRows(OrderList.get()) || held > vxSqlQueryMemoryLimit) {
    ssOrderResult(context, result);
    return result;
  }
  TOrderedRows rows(context, result, ssOrderKeys(result), !HasFieldOf(result, IsBlob),
                    [&](TvxDataDictionary& d) { return MakeOrderByIndex(context, result, &d); });
  result->ScanRecords(false, [&] {
    rows.Add(result->GetRefNr());
    return true;
  });
  const std::vector<uint32_t> order = rows.Sort();
  // The ordered copy: a table without index keeps its rows in insertion order.
  auto defs = result->GetFieldDefs();
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  TProxyGuard sorted{database->CreateTempTable(this, defs.get())};
  TvxSqlRecordCopier copier(true, ssInViewDefinition());
  for (int32_t i = 0; i < result->stpGetFieldCount(); ++i)
    copier.AddField(result->stpGetField(i), sorted.Proxy->stpGetField(i));
  InTransaction(database, [&] {
    sorted.Proxy->BeginBulkInsert();
    try {
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + kLoadAhead < order.size()) rows.Prefetch(order[i + kLoadAhead]);
        if (!rows.Load(order[i])) continue;
        sorted.Proxy->InitRecord();
        copier.Execute();
        sorted.Proxy->InsertRecord(false);
      }
    } catch (...) {
      sorted.Proxy->EndBulkInsert(true);
      throw;
    }
    sorted.Proxy->EndBulkInsert(false);
  });
  return sorted.Release();
}

// ---- SYSTEM_ROW# ----------------------------------------------------------------------------

namespace {
bool IsSystemRowFactor(TvxSqlFac* f) {
  return f && f->InheritsFrom(TvxSqlFacFunc::ClassInfo()) &&
         static_cast<TvxSqlFacFunc*>(f)->Func()->InheritsFrom(TvxSqlsfSystemRow::ClassInfo());
}
}  // namespace

void TvxSqlSELECT::ssNumberSystemRows(TvxSqlTableProxy* result) {
  if (Columns->clGetCount() == 0 || result->stpGetFieldCount() == 0) return;
  TvxSqlSimpleExpression* e = ColumnExpression(Columns->clGetItem(0));
  TvxSqlFac* f = e ? e->SingleFactor() : nullptr;
  bool numbered = IsSystemRowFactor(f);
  if (!numbered && f && f->InheritsFrom(TvxSqlFacCond::ClassInfo())) {
    // A condition factor of one simple comparison whose left operand is the function.
    TvxSqlCondExp* c = static_cast<TvxSqlFacCond*>(f)->Cond();
    TvxSqlCP* p = c ? c->SinglePredicate() : nullptr;
    if (p && p->InheritsFrom(TvxSqlCPSimple::ClassInfo())) {
      auto* simple = static_cast<TvxSqlCPSimple*>(p);
      numbered = simple->Left && IsSystemRowFactor(simple->Left->SingleFactor());
    }
  }
  if (!numbered || !result->First()) return;
  TvxSqlDatabaseProxy* database = DatabaseOf(this);
  InTransaction(database, [&] {
    int64_t n = 0;
    for (bool ok = result->First(); ok; ok = result->Next()) {
      static_cast<TvxSqlTableFieldProxy*>(result->stpGetField(0))->SetValue(TvxVariant(int32_t(++n)), false, true);
      const int32_t code = result->ModifyRecord();
      if (code != 0) throw EvxSqlException::CreateCode(code);
    }
  });
}
