// The compare engine of an equi-join's key.
#include "vxsqlJoinKeys.h"

#include <algorithm>
#include <cstring>

#include "vxllBytes.h"
#include "vxllObjects.h"
#include "vxllUtils.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsqlAggregates.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlProxiesField.h"
#include "vxsqlProxiesRecordCopier.h"
#include "vxsqlProxiesTable.h"
#include "vxsqlVariantOps.h"

namespace {

// A hash consistent with CompareVariantsFast's equality at locale 0:
// integers by value, text by its UTF-16 units; kinds compared with a
// tolerance (floats, date-times) or by contents (arrays) share one hash,
// so they meet in one bucket and are told apart by the comparison.
uint32_t jkOrdinalHash(const TvxVariant& v) {
  if (vxSqlIsIntegerVariant(v) || v.VarType() == vxvtBoolean) return TvxSqlJoinKeys::HashInteger(v.AsInt64());
  switch (v.VarType()) {
    case vxvtCurrency:
      return static_cast<uint32_t>(static_cast<uint64_t>(v.AsCurrency()) * 0x9E3779B1u);
    case vxvtOleStr: {
      uint32_t h = 2166136261u;
      for (char16_t c : v.RawOleStr()) h = (h ^ c) * 16777619u;
      return h;
    }
    default:
      return 0x5bd1e995u;
  }
}

// A text's UTF-16 units, high byte first, a zero byte written as 00 FF and
// the end as 00 00: ordered by bytes as the units are, shorter first, and
// never a prefix of another text's form (J4).
void jkAppendUnits(std::u16string_view text, std::string& out) {
  // At most four bytes a unit and the end, written in place.
  const size_t at = out.size();
  out.resize(at + 4 * text.size() + 2);
  char* p = out.data() + at;
  for (const char16_t unit : text)
    for (const auto byte : {static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit & 0xFF)}) {
      *p++ = static_cast<char>(byte);
      if (byte == 0) *p++ = static_cast<char>(0xFF);
    }
  *p++ = '\0';
  *p++ = '\0';
  out.resize(static_cast<size_t>(p - out.data()));
}

void jkAppendText(std::u16string_view text, uint32_t locale, uint32_t flags, std::string& out) {
  // A sort key ends with its only zero byte; without a locale, or with
  // flags that make no key, the units as Compare takes them.
  if (locale != 0 && vxos::AppendSortKey(locale, flags, text, out)) return;
  jkAppendUnits(text, out);
}

// The hash of a text's sort key under a locale (J1: texts the locale
// holds equal have the same key); a text whose flags make no key hashes
// by its units, as it then compares.
uint32_t jkSortKeyHash(const std::u16string& text, uint32_t locale, uint32_t flags, std::string& key) {
  key.clear();
  if (!vxos::AppendSortKey(locale, flags, text, key)) return jkOrdinalHash(TvxVariant(text));
  uint32_t h = 2166136261u;
  for (const char byte : key) h = (h ^ static_cast<uint8_t>(byte)) * 16777619u;
  return h;
}

// A GUID's text as the hexadecimal digits of its stored bytes: ordered by
// code units it orders as those bytes do (J2 with a GUID index's key);
// another text stays as it is.
TvxVariant jkGuidBytes(const TvxVariant& v) {
  TvxGuid g;
  if (!TvxGuid::TryParse(vxWideStringToString(v.AsOleStr()), g)) return v;
  uint8_t bytes[16];
  vxll::Store<uint32_t>(bytes, g.D1);
  vxll::Store<uint16_t>(bytes + 4, g.D2);
  vxll::Store<uint16_t>(bytes + 6, g.D3);
  for (int i = 0; i < 8; ++i) bytes[8 + i] = g.D4[i];
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string text(32, u'0');
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 15];
  }
  return TvxVariant(text);
}

// Two texts as CompareVariantsFast compares them, a text the locale cannot
// compare by its code units.
uint8_t jkCompareText(const std::u16string& a, const std::u16string& b, uint32_t locale, uint32_t flags) {
  if (a == b) return vxcfEqual;
  if (locale != 0) {
    switch (vxos::CompareStringW(locale, flags, a, b)) {
      case vxos::CSTR_LESS_THAN:
        return vxcfLess;
      case vxos::CSTR_EQUAL:
        return vxcfEqual;
      case vxos::CSTR_GREATER_THAN:
        return vxcfGreater;
      default:
        break;
    }
  }
  return a < b ? vxcfLess : vxcfGreater;
}

bool jkIsNarrowText(uint8_t type) { return type == vxtChar || type == vxtShortString || type == vxtNullString; }

// Field types whose key form ReadForm reads in place: texts, and integers
// every value of which reads as a 32-bit integer value.
bool jkReadsInPlace(uint8_t type) {
  switch (type & 0x7F) {
    case vxtWideString:
    case vxtShortString:
    case vxtNullString:
    case vxtByte:
    case vxtWord16:
    case vxtInt8:
    case vxtInt16:
    case vxtInt32:
      return true;
    default:
      return false;
  }
}

// An integer field's value, as vxFieldToVariant reads it.
int64_t jkInteger(uint8_t type, const uint8_t* b) {
  switch (type & 0x7F) {
    case vxtByte:
      return b[0];
    case vxtWord16:
      return vxll::Load<uint16_t>(b);
    case vxtInt8:
      return static_cast<int8_t>(b[0]);
    case vxtInt16:
      return vxll::Load<int16_t>(b);
    default:
      return vxll::Load<int32_t>(b);
  }
}

// An integer's byte form: by value, sign bit flipped, high byte first (J4).
void jkAppendInteger(int64_t value, std::string& out) {
  const uint64_t x = static_cast<uint64_t>(value) ^ (uint64_t{1} << 63);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(x >> shift));
}

// A text's byte form under a column's locale (J4).
void jkAppendText(std::u16string_view text, uint32_t locale, uint32_t flags, std::string& out);

// The units of the bytes 1..255 of a single-byte code page, one each, as
// MultiByteToWideChar gives them; false for any other code page.
bool jkByteUnits(uint32_t codePage, char16_t (&units)[256]) {
  vxos::CPINFO info;
  if (!vxos::GetCPInfo(codePage, info) || info.MaxCharSize != 1) return false;
  units[0] = 0;
  for (int b = 1; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    char16_t unit = 0;
    if (vxos::MultiByteToWideChar(codePage, 0, &byte, 1, &unit, 1) != 1) return false;
    units[b] = unit;
  }
  return true;
}

// jkAppendUnits of the text of `len` bytes through their units.
void jkAppendByteUnits(const char16_t (&units)[256], const uint8_t* text, size_t len, std::string& out) {
  const size_t at = out.size();
  out.resize(at + 4 * len + 2);
  char* p = out.data() + at;
  for (size_t i = 0; i < len; ++i) {
    const char16_t unit = units[text[i]];
    for (const auto byte : {static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit & 0xFF)}) {
      *p++ = static_cast<char>(byte);
      if (byte == 0) *p++ = static_cast<char>(0xFF);
    }
  }
  *p++ = '\0';
  *p++ = '\0';
  out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace

void TvxSqlJoinKeys::Add(TvxSqlFieldProxy* a, TvxSqlFieldProxy* b) {
  TColumn c;
  const TvxLocaleDescriptor* la = a->sfpGetLocale();
  const TvxLocaleDescriptor* lb = b->sfpGetLocale();
  // Only text columns carry a locale into the comparison (as a column
  // reference gives it to its predicate).
  if (!vxSqlIsStringType(a->sfpGetRealType())) la = nullptr;
  if (!vxSqlIsStringType(b->sfpGetRealType())) lb = nullptr;
  vxSqlComparisonLocale(la, lb, c.Locale, c.Flags);
  c.Type = a->sfpGetRealType();
  // A GUID compares by its stored bytes, under no locale.
  c.Guid = c.Type == vxtGuid && b->sfpGetRealType() == vxtGuid;
  if (c.Guid) c.Locale = c.Flags = 0;
  // The byte form: texts (GUIDs as their hexadecimal texts) or integers on
  // both sides.
  c.Text = c.Guid || (vxSqlIsStringType(a->sfpGetRealType()) && vxSqlIsStringType(b->sfpGetRealType()));
  c.Integer = vxSqlIsIntegerType(a->sfpGetRealType()) && vxSqlIsIntegerType(b->sfpGetRealType());
  encodable_ = encodable_ && (c.Text || c.Integer);
  // A column with decimals drops its trailing blanks in a comparison.
  c.Trim[0] = a->sfpGetDecimals() != 0;
  c.Trim[1] = b->sfpGetDecimals() != 0;
  // J4a: the form read from the records where both fields are table fields
  // of kinds ReadForm reads.
  TvxSqlFieldProxy* side[2] = {a, b};
  for (int s = 0; s < 2; ++s) {
    auto* f = dynamic_cast<TvxSqlTableFieldProxy*>(side[s]);
    const bool fits = f && !c.Guid && jkReadsInPlace(f->sfpGetFieldType()) &&
                      (vxSqlIsStringType(f->sfpGetFieldType() & 0x7F) ? c.Text : c.Integer);
    inPlace_ = inPlace_ && fits;
    if (!fits) continue;
    c.Field[s] = f;
    c.FieldType[s] = static_cast<uint8_t>(f->sfpGetFieldType() & 0x7F);
    c.CodePage[s] = f->sfpGetCodePage() != 0 ? f->sfpGetCodePage() : vxDefaultCodePage;
    const TvxSqlFieldSpot spot(f);  // as the record copiers find it
    c.Length[s] = std::max(spot.Length, 0);
    c.NullByte[s] = spot.NullByte;
    c.NullMask[s] = spot.NullMask;
    c.Offset[s] = spot.Offset;
    if (!jkIsNarrowText(c.FieldType[s])) continue;
    // The other side's units where it reads the same code page (a join of
    // a column with its like): asked once.
    if (s == 1 && c.ByteUnits[0] && c.CodePage[1] == c.CodePage[0]) {
      std::memcpy(c.Units[1], c.Units[0], sizeof c.Units[1]);
      c.ByteUnits[1] = true;
    } else {
      c.ByteUnits[s] = jkByteUnits(c.CodePage[s], c.Units[s]);
    }
  }
  // J120: equal units exactly where the bytes are equal (the same code
  // page on both sides, one unit of its own for each byte), compared by
  // units and not trimmed.
  c.ByteForm = c.Field[0] && c.Field[1] && c.Locale == 0 && !c.Guid && !c.Trim[0] && !c.Trim[1] &&
               c.FieldType[0] == vxtNullString && c.FieldType[1] == vxtNullString &&
               c.CodePage[0] == c.CodePage[1] && c.ByteUnits[0] && c.ByteUnits[1];
  if (c.ByteForm) {
    // Bytes of one unit stand for the first of them (no byte but the
    // terminator has the unit zero). The bytes ordered by unit and then by
    // byte: each run of one unit starts with its first byte (on the stack,
    // where a map of the units took an allocation per byte each statement).
    uint32_t order[255];
    for (int b = 1; b < 256; ++b) {
      c.ByteForm = c.ByteForm && c.Units[0][b] != 0;
      order[b - 1] = (static_cast<uint32_t>(c.Units[0][b]) << 8) | static_cast<uint32_t>(b);
    }
    if (c.ByteForm) {
      std::sort(std::begin(order), std::end(order));
      uint8_t first = 0;
      for (size_t i = 0; i < 255; ++i) {
        const auto byte = static_cast<uint8_t>(order[i] & 0xFF);
        if (i == 0 || (order[i] >> 8) != (order[i - 1] >> 8)) first = byte;
        c.ByteOf[byte] = first;
        c.ByteAlone = c.ByteAlone && first == byte;
      }
    }
  }
  byteForms_ = byteForms_ || c.ByteForm;
  if (c.Locale != 0 && c.Text && !c.Guid) vxos::ResolveCompareLocale(c.Locale, c.Flags, c.Resolved);
  columns_.push_back(c);
}

bool TvxSqlJoinKeys::Read(TvxSqlContext* context, int side, const std::vector<TvxSqlFieldProxy*>& fields,
                          std::vector<TvxVariant>& key) const {
  key.resize(columns_.size());
  bool complete = true;
  for (size_t k = 0; k < columns_.size(); ++k) {
    TvxVariant& v = key[k];
    fields[k]->GetValue(context, v);
    if (v.IsNull() || v.IsEmpty()) {
      complete = false;
      continue;
    }
    if (columns_[k].Guid && v.IsString()) {
      v = jkGuidBytes(v);
    } else if (v.IsString() && (v.VarType() != vxvtOleStr || columns_[k].Trim[side])) {
      std::u16string text = v.AsOleStr();
      if (columns_[k].Trim[side]) text = vxSqlTrimTrailingSpaces(text);
      v = TvxVariant(text);
    }
  }
  return complete;
}

uint8_t TvxSqlJoinKeys::Compare(const TvxVariant* a, const TvxVariant* b) const {
  for (size_t k = 0; k < columns_.size(); ++k) {
    uint8_t c;
    if (a[k].VarType() == vxvtOleStr && b[k].VarType() == vxvtOleStr) {
      // Texts (Read makes every text UTF-16) in place: the same units are
      // equal under every locale and flag set.
      c = jkCompareText(a[k].RawOleStr(), b[k].RawOleStr(), columns_[k].Locale, columns_[k].Flags);
      if (c != vxcfEqual) return c;
      continue;
    }
    c = CompareVariantsFast(a[k], b[k], columns_[k].Locale, columns_[k].Flags);
    // A text the locale cannot compare orders by its code units.
    if (c == vxcfNull) c = CompareVariantsFast(a[k], b[k], 0, 0);
    if (c != vxcfEqual) return c;
  }
  return vxcfEqual;
}

bool TvxSqlJoinKeys::Encode(const TvxVariant* key, std::string& out) const {
  for (size_t k = 0; k < columns_.size(); ++k) {
    const TColumn& c = columns_[k];
    const TvxVariant& v = key[k];
    if (c.Text && v.VarType() == vxvtOleStr) {
      AppendTextForm(c, v.RawOleStr(), out);
    } else if (c.Integer && vxSqlIsIntegerVariant(v)) {
      jkAppendInteger(v.AsInt64(), out);
    } else {
      return false;
    }
  }
  return true;
}

void TvxSqlJoinKeys::ReadText(size_t k, int side, const uint8_t* b, std::u16string& units) const {
  const TColumn& c = columns_[k];
  const size_t size = static_cast<size_t>(c.Length[side]);
  if (c.FieldType[side] == vxtWideString) {
    // As vxFieldToVariant reads it: the units up to a zero unit, at most size / 2.
    size_t n = 0;
    while (n < size / 2 && (b[2 * n] | b[2 * n + 1])) ++n;
    units.resize(n);
    if (n) std::memcpy(units.data(), b, n * 2);
  } else {
    const char* text;
    size_t len;
    if (c.FieldType[side] == vxtShortString) {
      text = reinterpret_cast<const char*>(b + 1);
      len = b[0];
      if (size > 0 && len > size - 1) len = size - 1;
    } else {
      text = reinterpret_cast<const char*>(b);
      len = 0;
      while (len < size && text[len]) ++len;
    }
    units.clear();
    if (len > 0 && c.ByteUnits[side]) {
      units.resize(len);
      for (size_t i = 0; i < len; ++i) units[i] = c.Units[side][static_cast<uint8_t>(text[i])];
    } else if (len > 0) {
      units.resize(len * 4);
      const int n = vxos::MultiByteToWideChar(c.CodePage[side], 0, text, static_cast<int>(len), units.data(),
                                              static_cast<int>(units.size()));
      if (n <= 0) {
        // The conversion failed: the value's own read raises as it does.
        TvxVariant v;
        c.Field[side]->GetValue(nullptr, v);
        units = v.AsOleStr();
      } else {
        units.resize(static_cast<size_t>(n));
      }
    }
  }
  if (c.Trim[side]) units = vxSqlTrimTrailingSpaces(units);
}

const uint8_t* TvxSqlJoinKeys::FieldData(size_t k, int side) const {
  const TColumn& c = columns_[k];
  // The record buffer is asked each time: the joins exchange buffers.
  const uint8_t* record = c.Field[side]->GetOwner()->GetRecordBuffer();
  if (record[c.NullByte[side]] & c.NullMask[side]) return nullptr;
  return record + c.Offset[side];
}

bool TvxSqlJoinKeys::ReadForm(int side, std::string& out) const {
  for (size_t k = 0; k < columns_.size(); ++k)
    if (!ReadColumnForm(k, side, out)) return false;
  return true;
}

bool TvxSqlJoinKeys::ReadColumnForm(size_t k, int side, std::string& out) const {
  const TColumn& c = columns_[k];
  const uint8_t* b = FieldData(k, side);
  if (!b) return false;
  if (c.Integer) {
    jkAppendInteger(jkInteger(c.FieldType[side], b), out);
    return true;
  }
  if (c.Locale == 0 && !c.Trim[side] && c.ByteUnits[side] && c.FieldType[side] == vxtNullString) {
    // Units by code unit: written straight from the bytes.
    const size_t size = static_cast<size_t>(c.Length[side]);
    const void* end = std::memchr(b, 0, size);
    jkAppendByteUnits(c.Units[side], b, end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - b) : size, out);
    return true;
  }
  ReadText(k, side, b, units_);
  if (byWeights_ && c.Resolved.Weights) {
    AppendTextForm(c, units_, out);
    return true;
  }
  if (keepForms_ && c.Locale != 0 && columns_.size() == 1) {
    // The same text has the same form, whichever side it is read on.
    if (const auto kept = keptForms_.find(units_); kept != keptForms_.end()) {
      out += kept->second;
      return true;
    }
    const size_t at = out.size();
    jkAppendText(units_, c.Locale, c.Flags, out);
    constexpr size_t kKeptFormBytes = size_t{8} << 20;
    if (keptBytes_ < kKeptFormBytes) {
      keptBytes_ += 2 * units_.size() + (out.size() - at) + 64;
      keptForms_.emplace(units_, out.substr(at));
    }
    return true;
  }
  jkAppendText(units_, c.Locale, c.Flags, out);
  return true;
}

bool TvxSqlJoinKeys::FormWithWeights() {
  byWeights_ = std::any_of(columns_.begin(), columns_.end(), [](const TColumn& c) { return c.Resolved.Weights; });
  return byWeights_;
}

void TvxSqlJoinKeys::AppendTextForm(const TColumn& c, std::u16string_view text, std::string& out) const {
  if (byWeights_ && c.Resolved.Weights) {
    const size_t at = out.size();
    if (vxos::AppendWeightKey(c.Resolved, text, out)) return;
    // A text the weights do not decide: forms are sort keys from now on.
    out.resize(at);
    byWeights_ = false;
  }
  jkAppendText(text, c.Locale, c.Flags, out);
}

bool TvxSqlJoinKeys::ReadHashForm(int side, std::string& out) const {
  if (!byteForms_) return ReadForm(side, out);
  for (size_t k = 0; k < columns_.size(); ++k) {
    const TColumn& c = columns_[k];
    if (!c.ByteForm) {
      // The column's own form, as ReadForm makes it.
      if (!ReadColumnForm(k, side, out)) return false;
      continue;
    }
    const uint8_t* b = FieldData(k, side);
    if (!b) return false;
    // The bytes up to the first zero (as ReadText reads them), each the
    // first byte of its unit, then a zero: no form is a prefix of another's.
    const size_t size = static_cast<size_t>(c.Length[side]);
    const void* end = std::memchr(b, 0, size);
    const size_t len = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - b) : size;
    const size_t at = out.size();
    out.append(reinterpret_cast<const char*>(b), len);
    if (!c.ByteAlone)
      for (size_t i = at; i < at + len; ++i) out[i] = static_cast<char>(c.ByteOf[static_cast<uint8_t>(out[i])]);
    out.push_back('\0');
  }
  return true;
}

bool TvxSqlJoinKeys::ReadRaw(int side, std::string& out) const {
  for (size_t k = 0; k < columns_.size(); ++k) {
    const uint8_t* b = FieldData(k, side);
    if (!b) return false;
    // The field's whole bytes: what ReadForm reads lies within them.
    out.append(reinterpret_cast<const char*>(b), static_cast<size_t>(columns_[k].Length[side]));
  }
  return true;
}

bool TvxSqlJoinKeys::RawEquals(int side, std::string_view raw) const {
  size_t at = 0;
  for (size_t k = 0; k < columns_.size(); ++k) {
    const uint8_t* b = FieldData(k, side);
    const auto length = static_cast<size_t>(columns_[k].Length[side]);
    if (!b || raw.size() - at < length || std::memcmp(b, raw.data() + at, length) != 0) return false;
    at += length;
  }
  return at == raw.size();
}

uint32_t TvxSqlJoinKeys::HashForm(std::string_view form) {
  // Eight bytes at a time, mixed by multiplication; the tail byte by byte.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ form.size();
  size_t i = 0;
  for (; i + 8 <= form.size(); i += 8) h = (h ^ vxll::Load<uint64_t>(form.data() + i)) * 0xFF51AFD7ED558CCDull;
  for (; i < form.size(); ++i) h = (h ^ static_cast<uint8_t>(form[i])) * 0x100000001B3ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h * 0xC4CEB9FE1A85EC53ull >> 32);
}

uint32_t TvxSqlJoinKeys::Hash(const std::vector<TvxVariant>& key) const {
  uint32_t h = 0;
  for (size_t k = 0; k < columns_.size(); ++k) {
    const TvxVariant& v = key[k];
    // J1: text equal under a locale has equal sort keys.
    const uint32_t one = v.VarType() == vxvtOleStr && columns_[k].Locale != 0
                             ? jkSortKeyHash(v.RawOleStr(), columns_[k].Locale, columns_[k].Flags, sortKey_)
                             : jkOrdinalHash(v);
    h = (h * 31u) ^ one;
  }
  return h;
}

bool TvxSqlJoinKeys::HasInteger() const {
  for (const TColumn& c : columns_)
    if (c.Integer) return true;
  return false;
}

bool TvxSqlJoinKeys::HasLocaleText() const {
  for (const TColumn& c : columns_)
    if (c.Locale != 0) return true;
  return false;
}

bool TvxSqlJoinKeys::HasTextOrGuid() const {
  for (const TColumn& c : columns_)
    if (c.Guid || vxSqlIsStringType(c.Type)) return true;
  return false;
}

bool TvxSqlJoinKeys::KeyFieldOrders(size_t column, int side, TvxKeyFieldDescriptor* key) const {
  const TColumn& c = columns_[column];
  if (!c.Guid && !vxSqlIsStringType(c.Type)) return true;
  TvxFieldDescriptor* field = key ? key->GetField() : nullptr;
  if (!field || !key->GetAscending()) return false;
  auto* text = dynamic_cast<TvxTextKeyFieldDescriptor*>(key);
  const TvxFieldType type = field->GetFieldType();
  // A GUID key of the stored bytes (a text key orders the braced text).
  if (c.Guid) return type == vxtGuid && !text;
  // Text: the key compares under a locale (never by code units: without
  // one wide keys collate and 8-bit keys order their bytes), the join's,
  // with the same flags, over the whole text as the side's column holds
  // it (a side that drops trailing blanks compares otherwise).
  if (c.Locale == 0 || !vxos::IsValidLocale(c.Locale, 0) || c.Trim[side]) return false;
  TvxLocaleDescriptor* locale = key->GetLocaleDescriptor();
  if (!locale || locale->GetLocale() != c.Locale) return false;
  const uint32_t flags = locale->GetCompareFlags() | (text && text->GetIgnoreCase() ? vxos::NORM_IGNORECASE : 0u);
  if (flags != c.Flags) return false;
  if ((type == vxtShortString || type == vxtNullString || type == vxtWideString) &&
      key->GetKeyCharLength() < field->GetUnits())
    return false;
  // 8-bit keys compare their bytes under the locale's own code page: the
  // column's text must be stored in it, as the join's values were read.
  if (jkIsNarrowText(static_cast<uint8_t>(type)))
    return field->GetStorageCodePage() != 0 && field->GetStorageCodePage() == locale->GetLocaleCodePage();
  return type == vxtWideString || type == vxtWideChar;
}
