// The compare engine of an equi-join's key.
#include "vxsqlJoinKeys.h"

#include "vxllBytes.h"
#include "vxllObjects.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsqlAggregates.h"
#include "vxsqlCompareFast.h"
#include "vxsqlCondExpTypes.h"
#include "vxsqlProxiesField.h"
#include "vxsqlVariantOps.h"

namespace {

// A hash consistent with CompareVariantsFast's equality at locale 0:
// integers by value, text by its UTF-16 units; kinds compared with a
// tolerance (floats, date-times) or by contents (arrays) share one hash,
// so they meet in one bucket and are told apart by the comparison.
uint32_t jkOrdinalHash(const TvxVariant& v) {
  if (vxSqlIsIntegerVariant(v) || v.VarType() == vxvtBoolean) {
    const uint64_t x = static_cast<uint64_t>(v.AsInt64()) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x);
  }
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
void jkAppendUnits(const std::u16string& text, std::string& out) {
  for (const char16_t unit : text)
    for (const auto byte : {static_cast<uint8_t>(unit >> 8), static_cast<uint8_t>(unit & 0xFF)}) {
      out.push_back(static_cast<char>(byte));
      if (byte == 0) out.push_back(static_cast<char>(0xFF));
    }
  out.push_back('\0');
  out.push_back('\0');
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
      // A sort key ends with its only zero byte (J4); without a locale, or
      // with flags that make no key, the units as Compare takes them.
      if (c.Locale != 0 && vxos::AppendSortKey(c.Locale, c.Flags, v.RawOleStr(), out)) continue;
      jkAppendUnits(v.RawOleStr(), out);
    } else if (c.Integer && vxSqlIsIntegerVariant(v)) {
      const uint64_t x = static_cast<uint64_t>(v.AsInt64()) ^ (uint64_t{1} << 63);
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(x >> shift));
    } else {
      return false;
    }
  }
  return true;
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
