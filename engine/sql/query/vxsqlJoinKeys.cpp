// The compare engine of an equi-join's key.
#include "vxsqlJoinKeys.h"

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
    if (v.IsString() && (v.VarType() != vxvtOleStr || columns_[k].Trim[side])) {
      std::u16string text = v.AsOleStr();
      if (columns_[k].Trim[side]) text = vxSqlTrimTrailingSpaces(text);
      v = TvxVariant(text);
    }
  }
  return complete;
}

uint8_t TvxSqlJoinKeys::Compare(const TvxVariant* a, const TvxVariant* b) const {
  for (size_t k = 0; k < columns_.size(); ++k) {
    uint8_t c = CompareVariantsFast(a[k], b[k], columns_[k].Locale, columns_[k].Flags);
    // A text the locale cannot compare orders by its code units.
    if (c == vxcfNull) c = CompareVariantsFast(a[k], b[k], 0, 0);
    if (c != vxcfEqual) return c;
  }
  return vxcfEqual;
}

uint32_t TvxSqlJoinKeys::Hash(const std::vector<TvxVariant>& key) const {
  uint32_t h = 0;
  for (size_t k = 0; k < columns_.size(); ++k) {
    const TvxVariant& v = key[k];
    // J1: text equal under a locale has equal sort keys.
    const uint32_t one = v.VarType() == vxvtOleStr && columns_[k].Locale != 0
                             ? vxSqlSortKeyHash(v.RawOleStr(), columns_[k].Locale, columns_[k].Flags, scratch_)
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
