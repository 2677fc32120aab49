// Composite key engines: keys made of key fields.
//
// Key layout of TvxCompKeyEngine with n key fields (little-endian):
//   bytes 0 .. B - 1, B = (n + 7) div 8: null bitmap; key field i is null
//     when bit (i mod 8) of byte (i div 8) is 1;
//   then the key fields in key order, each at the running offset and taking
//     its key field length (TvxKeyFieldDescriptor::GetKeyFieldLength), with
//     the bytes its key field engine builds; a null key field's bytes are 0.
//   An initialised key has every bitmap byte 0xFF and every other byte 0.
// TvxNoNullCompKeyEngine keeps the key fields from offset 0 without bitmap;
// its fields are required.
//
// Nulls: a key field whose nulls sort first has the null order +1, one whose
// key field engine says Nulls last -1. Comparing a null with a value answers
// minus the null order when the first is null, the null order when the
// second is; two nulls are equal.
//
// Invariants:
// 1. CompareRecords on two records agrees with CompareKeys on the keys
//    BuildKey makes of them (with the filter ignored), field by field.
// 2. The engine owns its key field engines; the descriptor and the fields
//    descriptor stay with the dictionary, which must outlive the engine.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vxllBytes.h"

#include "vxsdKeyEngineBase.h"
#include "vxsdKeyFieldEngineBase.h"

class TvxCompKeyEngine : public TvxBaseKeyEngine {
  VX_CLASS_INFO(TvxCompKeyEngine, TvxBaseKeyEngine)
 public:
  // The descriptor must be a TvxCompKeyDescriptor (15499); builds one key
  // field engine per key field through the key field engine registry.
  explicit TvxCompKeyEngine(TvxBaseKeyDescriptor* descriptor);
  ~TvxCompKeyEngine() override;
  // Every key field's engine must be registered (15503).
  static void CheckDescriptor(TvxBaseKeyDescriptor* descriptor);

  void InitKey(void* key) override;
  int32_t BuildKey(const void* record, void* key, int64_t refNr, bool ignoreFilter) override;
  // K232: each key field's record field and its null flag, where there is
  // no key filter and every key field engine is one of the two standard
  // classes (which read their field's bytes alone).
  bool KeyRecordReads(std::vector<TvxKeyRecordRead>& reads) const override;
  int8_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) override;
  // Walks the record buffers directly; the reference numbers play no part.
  int8_t CompareRecords(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2, int32_t fieldCount,
                        int32_t partialLength) override;
  // Index -1: the key field's Variant with one key field, else a Variant
  // array of them (Null for a null field); another index that field alone.
  void KeyToVariant(const void* key, int32_t index, TvxVariant& value) override;
  bool HasNullField(const void* key) override;
  // True when every key field holds its record field's bytes as they are
  // (the standard key field engine on a number, date or time field, the
  // whole field, no record left out of the index for its nulls):
  // KeyToRecord then gives the fields back exactly.
  bool KeyGivesFields() const;
  // The key fields of `key` into their record fields (null as in the key);
  // the record's other fields are left as they are. Only where
  // KeyGivesFields.
  void KeyToRecord(const void* key, void* record) const;

  // Fields source over a key buffer.
  bool GetFieldData(int32_t index, std::string_view name, const void* key, TvxFieldType& type, int32_t& size,
                    bool& isNull, const uint8_t*& data) override;
  // The key field with this name (the field name, or field name + "_" +
  // key field engine name when the key field names an engine); case ignored.
  int32_t FieldIndexByName(std::string_view name) override;
  int32_t FieldCount() override { return static_cast<int32_t>(fields_.size()); }
  IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) override;
  // B, the size of the null bitmap (also for the no-null engine, whose keys
  // have none).
  int32_t GetDataOffset() override { return bitmapBytes_; }

  int32_t GetKeyFieldCount() const { return static_cast<int32_t>(fields_.size()); }
  TvxCompositeKeyFieldEngine* GetKeyFieldEngine(int32_t i) const { return fields_[static_cast<size_t>(i)].Engine.get(); }
  // Offset of key field i inside a key.
  int32_t GetKeyFieldOffset(int32_t i) const { return fields_[static_cast<size_t>(i)].Offset; }
  // Key field i of `key` is null.
  bool IsKeyFieldNull(const void* key, int32_t i) const { return ckeKeyNull(key, i); }
  // Some key field of `key` is null (HasNullField without the call):
  // a bitmap byte with a field's bit set (the bits past the last field are
  // left set by InitKey and mean nothing).
  bool AnyKeyFieldNull(const void* key) const {
    if (!withBitmap_) return false;
    const auto* k = static_cast<const uint8_t*>(key);
    for (int32_t i = 0; i < bitmapBytes_; ++i)
      if (k[i] & nullBits_[static_cast<size_t>(i)]) return true;
    return false;
  }
  int8_t GetNullOrder(int32_t i) const { return fields_[static_cast<size_t>(i)].NullOrder; }
  // Keys carry the null bitmap (not the no-null engine's layout).
  bool GetWithBitmap() const { return withBitmap_; }
  TvxFieldsDescriptor* GetFieldsDescriptor() const { return fieldsDescriptor_; }

 protected:
  // withBitmap false: the layout of the no-null engine.
  TvxCompKeyEngine(TvxBaseKeyDescriptor* descriptor, bool withBitmap);

 private:
  struct TvxKeyFieldSlot {
    std::unique_ptr<TvxCompositeKeyFieldEngine> Engine;
    int32_t Offset;
    int8_t NullOrder;
  };
  // Full fields [0, full) and the partial field (-1: none) of a compare.
  void ckeRange(int32_t fieldCount, int32_t partialLength, int32_t& full, int32_t& partial) const;
  bool ckeKeyNull(const void* key, int32_t i) const;
  bool ckeRecordNull(const void* record, int32_t i) const;
  int8_t ckeCompareKeyField(int32_t i, const uint8_t* key1, const uint8_t* key2, int32_t partialLength) const;
  int8_t ckeCompareRecordField(int32_t i, const uint8_t* record1, const uint8_t* record2,
                               int32_t partialLength) const;

  TvxFieldsDescriptor* fieldsDescriptor_ = nullptr;  // not owned
  std::vector<TvxKeyFieldSlot> fields_;
  std::vector<std::pair<std::string, int32_t>> names_;  // sorted without regard to case
  int32_t bitmapBytes_ = 0;                             // B
  std::vector<uint8_t> nullBits_;                       // per bitmap byte, the bits of key fields
  int32_t nullBitmapOffset_ = 0;                        // of the records
  bool withBitmap_ = true;
  // Every key field's build writes all its bytes (and the key fields fill
  // the key after the bitmap): BuildKey sets the bitmap and zeroes only the
  // bytes of null key fields instead of initialising the whole key first.
  bool buildsFill_ = false;
};

// A whole key compared with many stored keys (a search's in an index):
// Compare(stored) answers CompareKeys(stored, key, 0, 0). A key of one key
// field is compared as CompareKeys does it - the null bits, then the key
// field engine's compare - without the call through the key engine, and a
// wide text under a locale whose weights serve its flags with the key's
// own share worked out once (TvxCompositeKeyFieldEngine::PrepareWideProbe);
// every other key goes to the key engine's compare.
// An 8-bit null string compared by its bytes (GetNullByteTextChars) is
// compared here, inline: the key's text and the zero after it (its first
// C bytes where it fills them) are the bytes that decide, since the first
// place two texts differ or both end lies among them; they are noted once
// as big-endian words of eight bytes, and a stored value's bytes at the
// same places are read eight at a time (inside the stored key: a group
// that would reach past the key's end is read from the key's last eight
// bytes and moved into place) and compared as those words.
//   P1. The probe reads no byte of a stored key outside [0, key length).
//   P2. With the byte words prepared, Compare answers as the key field's
//       compare: equal when the stored value's bytes equal the key's up to
//       and with its ending zero (or over all C), else by the first of
//       those bytes that differs, as unsigned values, in the field's
//       direction.
//   P3. BytesBound finds, over stored keys in the order Compare ranks them
//       (an index node's), the place a binary search by Compare finds: the
//       first key Compare does not rank below the probe (with `upper`: the
//       first it ranks above it). Its loop reads what P2 compares - the
//       null bit, then the groups in turn - from values taken once.
class TvxKeyProbe {
  static constexpr int32_t kByteGroupsMax = 4;

 public:
  // Nothing prepared; the text's room is left as it is (made by each search).
  TvxKeyProbe() {}
  // What Prepare works out of the key engine alone, the same for every key
  // of it: worked out once by its user (an index engine, for the life of
  // its key engine) and handed to each Prepare of a key.
  //   P4. Prepare(Shape(keys), fallback, key) prepares the probe exactly as
  //       Prepare(keys, fallback, key) does.
  struct TShape {
    const TvxCompositeKeyFieldEngine* Field = nullptr;  // null: the key engine compares
    int32_t Offset = 0;
    bool Bitmap = false;
    int8_t NullOrder = 0;
    int8_t Sign = 1;
    // P1, P2: the groups of the byte words (0: the text is not compared by
    // them), each group's place in the stored key, its shift and the bytes
    // among the C characters.
    int32_t Groups = 0;
    bool Ends = false;  // the C characters end in the last group
    int32_t Load[kByteGroupsMax] = {};
    uint8_t Shift[kByteGroupsMax] = {};
    uint64_t Inside[kByteGroupsMax] = {};
  };
  static TShape Shape(TvxCompKeyEngine* keys);
  // `keys` (may be null: the key engine is not a composite one) is the
  // engine `fallback` is, or null; `key` stays where it is while the probe is in use.
  void Prepare(TvxCompKeyEngine* keys, TvxBaseKeyEngine* fallback, const void* key) {
    Prepare(Shape(keys), fallback, key);
  }
  // P4: as above from the key engine's shape.
  void Prepare(const TShape& shape, TvxBaseKeyEngine* fallback, const void* key);
  int8_t Compare(const void* stored) const {
    if (!field_) return fallback_->CompareKeys(stored, key_, 0, 0);
    const auto* s = static_cast<const uint8_t*>(stored);
    if (bitmap_) {
      const bool null1 = (s[0] & 1) != 0;
      if (null1 || keyNull_) {
        if (null1 && keyNull_) return 0;
        return null1 ? static_cast<int8_t>(-nullOrder_) : nullOrder_;
      }
    }
    if (byteGroups_ > 0) return CompareBytes(s);
    return wideProbe_ ? field_->CompareKeysProbed(s + offset_, key_ + offset_, wide_)
                      : field_->CompareKeys(s + offset_, key_ + offset_);
  }
  // The groups of eight bytes the byte words hold (0: not prepared).
  int32_t GetByteGroups() const { return byteGroups_; }
  // Compare decides in the caller's loop from what was prepared (the byte
  // words or the wide probe), mostly without a call.
  bool GetComparesInline() const { return field_ != nullptr && (byteGroups_ > 0 || wideProbe_); }
  // Texts of up to this many bytes with their ending zero are prepared as
  // byte words; longer ones go to the key field's compare.
  static constexpr int32_t kByteGroups = kByteGroupsMax;
  // P3: the first of the places [lo, hi) of keys `stride` bytes apart from
  // `at` that Compare does not rank below the probe (`upper`: ranks above
  // it). Only where GetByteGroups() > 0 (the probe is no NULL then).
  // (Inlined: the searches of an index's nodes run it on every level.)
  [[gnu::always_inline]] int32_t BytesBound(const uint8_t* at, int32_t stride, int32_t lo, int32_t hi,
                                            bool upper) const {
    const bool bitmap = bitmap_, descending = byteSign_ < 0;
    // A stored NULL against a value: Compare answers -nullOrder_.
    const bool nullBelow = -nullOrder_ < 0 || (upper && nullOrder_ == 0);
    const uint64_t word = byteWord_[0], mask = byteMask_[0];
    const int32_t load = byteLoad_[0];
    const uint8_t shift = byteShift_[0];
    const auto below = [&](const uint8_t* stored) __attribute__((always_inline)) {
      if (bitmap && (stored[0] & 1) != 0) return nullBelow;
      const uint64_t v = (BigEndian(stored + load) << shift) & mask;
      if (v != word) return (v < word) != descending;
      const int8_t c = byteGroups_ > 1 ? CompareBytesFrom(stored, 1) : 0;
      return c < 0 || (upper && c == 0);
    };
    // A branch on each step's outcome: the processor reads ahead on the
    // side it predicts, which pays where the nodes are not in its cache
    // (a step without the branch waits for every read in turn).
    while (lo < hi) {
      const int32_t mid = (lo + hi) / 2;
      if (below(at + static_cast<ptrdiff_t>(mid) * stride))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

 private:
  // P1, P2: the byte words of the key's text by the groups of `shape`;
  // none (byteGroups_ 0) where the text and its zero take more groups than
  // the shape has.
  void kpPrepareBytes(const TShape& shape);

  TvxBaseKeyEngine* fallback_ = nullptr;
  const uint8_t* key_ = nullptr;
  const TvxCompositeKeyFieldEngine* field_ = nullptr;  // null: the key engine compares
  int32_t offset_ = 0;
  bool bitmap_ = false;
  bool keyNull_ = false;
  bool wideProbe_ = false;  // wide_ is prepared
  int8_t nullOrder_ = 0;
  // P2: the byte words of the key's text; per group the place of the
  // stored key it is read from (P1) and the shift that moves it into
  // place, and the bytes of the group that decide.
  int32_t byteGroups_ = 0;
  int8_t byteSign_ = 1;  // -1 descending
  uint64_t byteWord_[kByteGroups];
  uint64_t byteMask_[kByteGroups];
  int32_t byteLoad_[kByteGroups];
  uint8_t byteShift_[kByteGroups];
  vxos::TWideProbe wide_;

  // Eight bytes of `at` as a big-endian word.
  static uint64_t BigEndian(const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  int8_t CompareBytes(const uint8_t* stored) const { return CompareBytesFrom(stored, 0); }
  // P2 over the groups from `from` on (the ones before compared equal).
  int8_t CompareBytesFrom(const uint8_t* stored, int32_t from) const {
    for (int32_t g = from; g < byteGroups_; ++g) {
      const uint64_t v = (BigEndian(stored + byteLoad_[g]) << byteShift_[g]) & byteMask_[g];
      if (v != byteWord_[g]) return v < byteWord_[g] ? static_cast<int8_t>(-byteSign_) : byteSign_;
    }
    return 0;
  }
};

class TvxNoNullCompKeyEngine : public TvxCompKeyEngine {
  VX_CLASS_INFO(TvxNoNullCompKeyEngine, TvxCompKeyEngine)
 public:
  explicit TvxNoNullCompKeyEngine(TvxBaseKeyDescriptor* descriptor);
  static void CheckDescriptor(TvxBaseKeyDescriptor* descriptor) { TvxCompKeyEngine::CheckDescriptor(descriptor); }
};

// Order words: one 64-bit word per key of a composite key engine that
// orders as the key's leading key fields do - null rank, value, direction -
// for the fields whose order is that of a number or of bytes: integers,
// dates and times, byte arrays and 8-bit texts compared without a locale
// (their first bytes); with `collated`, also texts the platform collates
// (the first bytes of their sort keys). Sorts compare the words first and
// keys only where the words are equal. Where the words hold the whole key
// and every key field is its record field's bytes, a record's word is read
// straight from the record, without building its key.
//   K1. A word smaller than another belongs to a smaller key (CompareKeys
//       over every key field); equal words decide nothing unless
//       Complete(), in which case the keys are equal. RecordWord of a
//       record is Word of the key BuildKey makes of it.
//   K2. A field whose bits do not all fit is cut to its leading bits (a cut
//       keeps the order, it only merges neighbours); the fields after it
//       are left out.
class TvxKeyOrderWords {
 public:
  // Words of `keys`; other key engines than the composite ones get none
  // (Empty: every word 0). `collated`: a text field the platform collates
  // gives the word its sort key's first bytes (each word then costs a sort
  // key); without it such a field ends the words.
  explicit TvxKeyOrderWords(TvxBaseKeyEngine* keys, bool collated = false);
  bool Empty() const { return fields_.empty(); }
  // True when equal words mean equal keys (K1).
  bool Complete() const { return complete_; }
  // True when the words are complete and every key field holds its record
  // field's bytes (TvxCompKeyEngine::KeyGivesFields): RecordWord serves.
  bool FromRecords() const { return fromRecords_; }
  uint64_t Word(const uint8_t* key) const {
    // One number key field (a join key, most often): its share is the word.
    if (oneNumber_) {
      const TField& f = fields_.front();
      return kowNumberShare(f, key + f.Offset, f.NullBit >= 0 && ((key[f.NullBit >> 3] >> (f.NullBit & 7)) & 1));
    }
    return kowWordOf(key, false);
  }
  // The single number key field that makes the words (Word's short way)
  // as plain values, for loops that read the words of many keys: they
  // keep them at hand instead of asking this object per key.
  // Of<Bytes>(key) == Word(key), Bytes being the field's.
  struct TNumberWords {
    int32_t Offset = 0;    // of the value in the key
    int32_t NullBit = -1;  // bit in the key's null bitmap, -1 without bitmap
    int32_t Bytes = 8;
    int32_t Kept = 64;
    int32_t Shift = 0;
    uint64_t Flip = 0;
    bool NullsFirst = false;
    template <int TBytes>
    uint64_t Of(const uint8_t* key) const {
      return kowShare(TBytes, Flip, NullBit >= 0, NullsFirst, Kept, Shift, key + Offset,
                      NullBit >= 0 && ((key[NullBit >> 3] >> (NullBit & 7)) & 1));
    }
  };
  // False unless one number key field makes the words; else its values.
  bool OneNumber(TNumberWords& words) const;
  // Only where FromRecords: the word read from a record buffer.
  uint64_t RecordWord(const uint8_t* record) const {
    if (oneNumber_) {
      const TField& f = fields_.front();
      const int32_t bit = f.RecordNullBit;
      return kowNumberShare(f, record + f.RecordOffset,
                            f.NullBit >= 0 && ((record[recordNullBitmap_ + (bit >> 3)] >> (bit & 7)) & 1));
    }
    return kowWordOf(record, true);
  }

 private:
  enum class TKind : uint8_t { Number, Text, Raw, Collated };
  struct TField {
    const TvxCompositeKeyFieldEngine* Engine;
    TKind Kind;
    int32_t Offset;         // of the value in the key
    int32_t NullBit;        // bit in the key's null bitmap, -1 without bitmap
    int32_t RecordOffset;   // of the value in the record
    int32_t RecordNullBit;  // bit in the record's null bitmap
    int32_t Bytes;          // value bytes: 1, 2, 4 or 8 of a number, up to 8 of a text
    int32_t Bits;           // bits of the word the field takes (value, plus one for the null rank)
    int32_t Kept;           // of those, the bits that fit the word (the leading ones, K2)
    int32_t Shift;          // where the kept bits go in the word
    uint64_t Flip;          // a number's sign bit and direction, applied to its bytes at once
    bool Ascending;
    bool NullsFirst;
  };
  uint64_t kowWordOf(const uint8_t* data, bool fromRecord) const;
  // A number field's bits in the word: its value with sign and direction
  // applied, after its null rank bit, cut to the bits that fit (K2).
  static uint64_t kowNumberShare(const TField& f, const uint8_t* at, bool isNull) {
    return kowShare(f.Bytes, f.Flip, f.NullBit >= 0, f.NullsFirst, f.Kept, f.Shift, at, isNull);
  }
  static uint64_t kowShare(int32_t bytes, uint64_t flip, bool nullable, bool nullsFirst, int32_t kept, int32_t shift,
                           const uint8_t* at, bool isNull) {
    uint64_t value;
    switch (bytes) {
      case 1: value = *at; break;
      case 2: value = vxll::Load<uint16_t>(at); break;
      case 4: value = vxll::Load<uint32_t>(at); break;
      default: value = vxll::Load<uint64_t>(at); break;
    }
    value = (value ^ flip) << (64 - bytes * 8);
    uint64_t bits = value;
    if (nullable) {
      // (Without branches: a search over many keys meets NULLs and values mixed.)
      const uint64_t rank = isNull != nullsFirst ? 1 : 0;
      const uint64_t kept = uint64_t{0} - (isNull ? 0 : 1);
      bits = (rank << 63) | ((value & kept) >> 1);  // a 64-bit value loses its last bit
    }
    return (bits >> (64 - kept)) << shift;
  }

  std::vector<TField> fields_;
  bool oneNumber_ = false;  // a single number field (Word's short way)
  bool complete_ = false;
  bool fromRecords_ = false;
  int32_t recordNullBitmap_ = 0;  // offset of the records' null bitmap
};

// The bytes of a key field type that orders as a little-endian integer
// (`isSigned` set for the signed ones): 1, 2, 4 or 8; 0 for every other type.
int32_t vxOrderWordIntegerBytes(TvxFieldType type, bool& isSigned);

// Sorts `n` entries that carry a 64-bit `Word` by it, stably (entries of
// equal words keep their order): a radix sort, least significant digit
// first, over only the bits in which the words differ, in digits of at most
// 11 bits (their counts stay in the first-level cache), through `spare`
// (room for n entries). `pass` is called before each pass over the entries
// (a time-out check); a digit all words share takes no pass.
template <class TEntry, class TPass>
void vxSortByOrderWord(TEntry* entries, size_t n, TEntry* spare, TPass pass) {
  if (n < 2) return;
  uint64_t differ = 0;
  const uint64_t first = entries[0].Word;
  for (size_t i = 1; i < n; ++i) differ |= entries[i].Word ^ first;
  if (differ == 0) return;
  const int low = __builtin_ctzll(differ), bits = 64 - __builtin_clzll(differ) - low;
  const int passes = (bits + 10) / 11, width = (bits + passes - 1) / passes;
  const size_t buckets = size_t{1} << width;
  const uint64_t mask = buckets - 1;
  std::vector<uint32_t> counts(static_cast<size_t>(passes) * buckets, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t w = entries[i].Word >> low;
    for (int p = 0; p < passes; ++p) ++counts[static_cast<size_t>(p) * buckets + ((w >> (p * width)) & mask)];
  }
  TEntry* from = entries;
  TEntry* to = spare;
  for (int p = 0; p < passes; ++p) {
    uint32_t* count = counts.data() + static_cast<size_t>(p) * buckets;
    const int shift = low + p * width;
    if (count[(from[0].Word >> shift) & mask] == n) continue;
    pass();
    uint32_t start = 0;
    for (size_t b = 0; b < buckets; ++b) {
      const uint32_t k = count[b];
      count[b] = start;
      start += k;
    }
    for (size_t i = 0; i < n; ++i) to[count[(from[i].Word >> shift) & mask]++] = from[i];
    std::swap(from, to);
  }
  if (from != entries) std::copy(from, from + n, entries);
}

void vxsdKeyEngineCompStartup();
void vxsdKeyEngineCompShutdown();
