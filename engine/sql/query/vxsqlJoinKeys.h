// The compare engine of an equi-join's key: how the hash and merge joins
// compare, order and hash the values of their join columns so that they
// pair exactly the rows the join condition pairs. Each pair of join
// columns compares as the condition compares them: text under the deciding
// locale of the two columns with its compare flags (accents, width, kana,
// symbols), ordinally without one, trailing blanks dropped on a side whose
// column drops them; a GUID by its stored bytes (as a GUID index orders
// it); other values by their variant order.
//
// Invariants:
// J1. Equal keys (Compare answers vxcfEqual) hash alike; a key holding a
//     NULL is never equal to any key.
// J2. Compare is a total order over keys without NULL, consistent with its
//     equality, so a side sorted by it is in the order the merge walks.
// J4. The byte form of a key (Encode) orders by its bytes as Compare
//     orders the keys and is equal to another key's exactly where Compare
//     answers vxcfEqual: text under a locale as its sort key (ordered as
//     the locale compares it, the contract of the sort keys), text without
//     one and GUIDs by their UTF-16 units, integers by value, each column
//     delimited so that no key's form is a prefix of another's. While
//     FormsByWeights, a text whose locale's weights serve its flags is its
//     weights' form instead (ordered as CompareStringW compares it, the
//     contract of vxos::AppendWeightKey; levels closed by zero weights):
//     forms compare only with forms made while the kind was the same.
// J4a. ReadForm appends exactly what Encode appends for the key Read gives
//     of the same record; ReadRaw gives equal bytes for two records only
//     where their columns hold the same stored values, so records of equal
//     raw keys have equal forms.
// J120. ReadHashForm's forms of two records are equal exactly where their
//     ReadForm forms are (so where the keys are equal, J4), but are not
//     ordered: a column of null-terminated 8-bit text on both sides in one
//     single-byte code page whose non-zero bytes have non-zero units,
//     compared without locale and kept whole, is its stored bytes, each
//     replaced by the first byte of the same unit, delimited.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vxllVariant.h"
#include "vxosNls.h"

class TvxKeyFieldDescriptor;
class TvxSqlContext;
class TvxSqlFieldProxy;
class TvxSqlTableFieldProxy;

class TvxSqlJoinKeys {
 public:
  // Adds the join columns a (of side 0) and b (of side 1).
  void Add(TvxSqlFieldProxy* a, TvxSqlFieldProxy* b);
  size_t Count() const { return columns_.size(); }
  // Reads side `side`'s key from its join fields into `key`, in the form
  // Compare and Hash take (trimmed where the column trims); answers false
  // when a value is NULL (or empty).
  bool Read(TvxSqlContext* context, int side, const std::vector<TvxSqlFieldProxy*>& fields,
            std::vector<TvxVariant>& key) const;
  // vxcfLess, vxcfEqual or vxcfGreater of two keys read by Read (J2).
  uint8_t Compare(const TvxVariant* a, const TvxVariant* b) const;
  uint8_t Compare(const std::vector<TvxVariant>& a, const std::vector<TvxVariant>& b) const {
    return Compare(a.data(), b.data());
  }
  // Hash of a key read by Read (J1).
  uint32_t Hash(const std::vector<TvxVariant>& key) const;
  // The share of an integer (or Boolean) value in Hash: the hash of a key
  // of one column holding that integer.
  static uint32_t HashInteger(int64_t value) {
    const uint64_t x = static_cast<uint64_t>(value) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x);
  }
  // Whether every column has a byte form (Encode): texts, GUIDs or
  // integers on both sides.
  bool Encodable() const { return encodable_ && !columns_.empty(); }
  // Appends the byte form of a key read by Read without NULL to `out`
  // (J4); false (with `out` partly written) when a value is of a kind the
  // form does not take.
  bool Encode(const TvxVariant* key, std::string& out) const;
  // Whether the byte form of each side's key can be read from its record
  // in place (ReadForm): every column a table's field of 8-bit or UTF-16
  // text or of an integer type of at most 32 bits, on both sides.
  bool ReadsInPlace() const { return Encodable() && inPlace_; }
  // Appends the byte form of side `side`'s key in its fields' current
  // records (J4, J4a) without going through values; false (with `out`
  // partly written) when a column is NULL.
  bool ReadForm(int side, std::string& out) const;
  // The form of ReadForm for equality alone (J120): what a hash join
  // hashes and compares. False (with `out` partly written) on a NULL.
  bool ReadHashForm(int side, std::string& out) const;
  // From now on ReadForm keeps the form it makes of each text of a key of
  // one text column under a locale (a sort key, costly to make), and a
  // text read again, on either side, takes its kept form: for walks that
  // read the same texts many times (the merge join). Up to a bound of
  // kept bytes, past which forms are made as before.
  void KeepForms() { keepForms_ = true; }
  // From now on the form of a text under a locale whose weights serve its
  // flags is made from those weights (vxos::AppendWeightKey), far cheaper
  // than its sort key, until a text the weights do not decide turns this
  // off for good. The two kinds of form do not compare with each other:
  // whoever keeps forms asks FormsByWeights once they are made and makes
  // them again where it went off. Answers whether some column forms so.
  bool FormWithWeights();
  bool FormsByWeights() const { return byWeights_; }
  // Every text's form a sort key again (as before FormWithWeights).
  void FormWithSortKeys() { byWeights_ = false; }
  // Appends side `side`'s key as stored (each column's bytes as read,
  // delimited): equal raw keys have equal forms (J4a). False on a NULL.
  bool ReadRaw(int side, std::string& out) const;
  // Whether side `side`'s key is the one ReadRaw gave as `raw` (no NULL):
  // ReadRaw would append exactly `raw`.
  bool RawEquals(int side, std::string_view raw) const;
  // A hash of a byte form (equal forms hash alike, J1).
  static uint32_t HashForm(std::string_view form);
  // True when some column holds integers on both sides.
  bool HasInteger() const;
  // True when some column compares as text under a locale.
  bool HasLocaleText() const;
  // True when some column holds text or a GUID: its order is the compare
  // engine's, which an index gives only where KeyFieldOrders says so.
  bool HasTextOrGuid() const;
  // J3: whether the ascending index key field `key` over side `side`'s
  // column `column` orders its values as Compare does. Text qualifies
  // under the join's own locale with exactly its compare flags (the key's
  // case option counted in), the whole text in the key, a side that keeps
  // its trailing blanks and, for 8-bit text, stored in the code page the
  // locale compares in; a GUID through a key of its bytes. Other columns
  // answer true.
  bool KeyFieldOrders(size_t column, int side, TvxKeyFieldDescriptor* key) const;

 private:
  struct TColumn {
    uint32_t Locale = 0, Flags = 0;
    bool Trim[2] = {false, false};
    uint8_t Type = 0;  // of side 0's column (the sides' types are equal where a merge runs)
    bool Guid = false;
    bool Text = false, Integer = false;  // both sides' columns: the byte form of Encode
    TvxSqlTableFieldProxy* Field[2] = {nullptr, nullptr};  // ReadForm's fields
    uint8_t FieldType[2] = {0, 0};
    uint32_t CodePage[2] = {0, 0};  // 8-bit text: the code page its values are read in
    int32_t Length[2] = {0, 0};
    // Where the field stands in its table's record: null flag and bytes.
    int32_t NullByte[2] = {0, 0}, Offset[2] = {0, 0};
    uint8_t NullMask[2] = {0, 0};
    // 8-bit text of a single-byte code page: the unit of each byte (as
    // MultiByteToWideChar gives it), taken once; ByteUnits false: none.
    bool ByteUnits[2] = {false, false};
    char16_t Units[2][256] = {};
    // J120: the column's hash form is its stored bytes, each byte as the
    // first byte of its unit (ByteAlone: every byte is).
    bool ByteForm = false, ByteAlone = true;
    uint8_t ByteOf[256] = {};
    // The comparison's locale resolved, with its weights where they serve
    // the flags (FormWithWeights).
    vxos::TCompareLocale Resolved;
  };
  // Appends the form of a text of column `c` (J4): its weights' form
  // while FormsByWeights, else its sort key (no locale: its units).
  void AppendTextForm(const TColumn& c, std::u16string_view text, std::string& out) const;
  // The text of column `k` of side `side` as Read gives it (trimmed where
  // the column trims), into `units`.
  void ReadText(size_t k, int side, const uint8_t* data, std::u16string& units) const;
  // Appends column `k`'s share of ReadForm; false on a NULL.
  bool ReadColumnForm(size_t k, int side, std::string& out) const;
  // The bytes of column `k` of side `side` in its record; nil when NULL.
  const uint8_t* FieldData(size_t k, int side) const;
  bool encodable_ = true;
  bool byteForms_ = false;  // a column's hash form is its bytes (J120)
  bool inPlace_ = true;
  mutable std::u16string units_;  // ReadForm's scratch
  bool keepForms_ = false;
  mutable bool byWeights_ = false;
  mutable std::unordered_map<std::u16string, std::string> keptForms_;  // by text
  mutable size_t keptBytes_ = 0;
  std::vector<TColumn> columns_;
  mutable std::string sortKey_;  // Hash's scratch
};
