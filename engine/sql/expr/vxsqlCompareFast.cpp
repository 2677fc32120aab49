// Fast comparison of two variant values by their variant types.
#include "vxsqlCompareFast.h"

#include <string>

#include "vxosNls.h"

namespace {

template <typename T>
uint8_t cfOrder(T a, T b) {
  return a < b ? vxcfLess : (b < a ? vxcfGreater : vxcfEqual);
}

uint8_t cfText(const std::u16string& a, const std::u16string& b, uint32_t locale, uint32_t flags) {
  if (locale == 0) {
    int c = a.compare(b);
    return c < 0 ? vxcfLess : (c > 0 ? vxcfGreater : vxcfEqual);
  }
  switch (vxos::CompareStringW(locale, flags, a, b)) {
    case vxos::CSTR_LESS_THAN:
      return vxcfLess;
    case vxos::CSTR_EQUAL:
      return vxcfEqual;
    case vxos::CSTR_GREATER_THAN:
      return vxcfGreater;
    default:
      return vxcfNull;
  }
}

bool cfIsIntegerKind(TvxVarType t) {
  switch (t) {
    case vxvtSmallint:
    case vxvtInteger:
    case vxvtShortInt:
    case vxvtByte:
    case vxvtWord:
    case vxvtLongWord:
    case vxvtInt64:
      return true;
    default:
      return false;
  }
}

// The general comparison of two non-NULL values of any kinds: numbers by
// value (integers exactly), text ordinally or by locale, a text against a
// number or date by the number the text converts to, anything else by its
// text. A value that does not convert raises the variant conversion error.
uint8_t cfGeneral(const TvxVariant& l, const TvxVariant& r, uint32_t locale, uint32_t flags) {
  TvxVarType lt = l.VarType(), rt = r.VarType();
  if (cfIsIntegerKind(lt) && cfIsIntegerKind(rt)) {
    // Integers compare exactly; an unsigned 64-bit range does not occur
    // (longword is 32-bit).
    return cfOrder<int64_t>(l.AsInt64(), r.AsInt64());
  }
  if (l.IsString() && r.IsString()) return cfText(l.AsOleStr(), r.AsOleStr(), locale, flags);
  bool lNum = l.IsNumeric() || lt == vxvtDate || lt == vxvtBoolean || lt == vxvtFmtBcd;
  bool rNum = r.IsNumeric() || rt == vxvtDate || rt == vxvtBoolean || rt == vxvtFmtBcd;
  if (lNum || rNum) {
    if (lt == vxvtCurrency && rt == vxvtCurrency) return cfOrder<int64_t>(l.RawInt(), r.RawInt());
    return cfOrder<double>(l.AsDouble(), r.AsDouble());
  }
  return cfText(l.AsOleStr(), r.AsOleStr(), locale, flags);
}

}  // namespace

uint8_t CompareVariantsFast(const TvxVariant& left, const TvxVariant& right, uint32_t locale, uint32_t flags) {
  TvxVarType lt = left.VarType(), rt = right.VarType();
  if (lt == rt) {
    switch (lt) {
      case vxvtSmallint:
        return cfOrder<int16_t>(static_cast<int16_t>(left.RawInt()), static_cast<int16_t>(right.RawInt()));
      case vxvtInteger:
        return cfOrder<int32_t>(static_cast<int32_t>(left.RawInt()), static_cast<int32_t>(right.RawInt()));
      case vxvtSingle:
        return cfOrder<float>(static_cast<float>(left.RawFloat()), static_cast<float>(right.RawFloat()));
      case vxvtDouble:
      case vxvtDate:
        return cfOrder<double>(left.RawFloat(), right.RawFloat());
      case vxvtBoolean:
      case vxvtWord:
        // True is stored as all ones, so it orders above False.
        return cfOrder<uint16_t>(static_cast<uint16_t>(left.RawInt()), static_cast<uint16_t>(right.RawInt()));
      case vxvtShortInt:
        return cfOrder<int8_t>(static_cast<int8_t>(left.RawInt()), static_cast<int8_t>(right.RawInt()));
      case vxvtByte:
        return cfOrder<uint8_t>(static_cast<uint8_t>(left.RawInt()), static_cast<uint8_t>(right.RawInt()));
      case vxvtLongWord:
        return cfOrder<uint32_t>(static_cast<uint32_t>(left.RawInt()), static_cast<uint32_t>(right.RawInt()));
      case vxvtInt64:
        return cfOrder<int64_t>(left.RawInt(), right.RawInt());
      case vxvtOleStr:
        return cfText(left.RawOleStr(), right.RawOleStr(), locale, flags);
      default:
        break;
    }
  } else if (cfIsIntegerKind(lt) && cfIsIntegerKind(rt)) {
    // Every integer kind fits a signed 64-bit number, so all mixed pairs
    // compare by numeric value.
    return cfOrder<int64_t>(left.AsInt64(), right.AsInt64());
  }
  if (left.IsNull() || right.IsNull() || left.IsEmpty() || right.IsEmpty()) {
    if (left.IsNull() || right.IsNull()) return vxcfNull;
    // An empty value orders before everything else, two empties are equal.
    if (left.IsEmpty() && right.IsEmpty()) return vxcfEqual;
    return left.IsEmpty() ? vxcfLess : vxcfGreater;
  }
  return cfGeneral(left, right, locale, flags);
}

uint8_t CompareVariantsFastNullEqual(const TvxVariant& left, const TvxVariant& right, uint32_t locale,
                                     uint32_t flags) {
  if (left.IsNull() && right.IsNull()) return vxcfEqual;
  return CompareVariantsFast(left, right, locale, flags);
}
