// Type rules and shared value routines of SQL expressions.
#include "vxsqlCondExpTypes.h"

#include <cmath>
#include <cstdlib>

#include "vxllFormatSettings.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"
#include "vxsdLiteralLocale.h"
#include "vxsqlCompareFast.h"

namespace {

// One millisecond as a date-time step (computed at start-up, T3) and the
// float tolerance of equality.
double gDateTimeEpsilon = 0;
constexpr double kFloatEpsilon = 1e-10;

bool ctIn(uint8_t t, uint8_t lo, uint8_t hi) { return t >= lo && t <= hi; }

// Position of a string type in the combination table, -1 for other types.
int ctStringIndex(uint8_t t) {
  switch (t) {
    case vxtChar:
      return 0;
    case vxtWideChar:
      return 1;
    case vxtBlobMemo:
      return 2;
    case vxtShortString:
      return 3;
    case vxtNullString:
      return 4;
    case vxtWideString:
      return 5;
    case vxtBlobWideMemo:
      return 6;
    default:
      return -1;
  }
}

// Row: running type; column: added type.
constexpr uint8_t kStringTable[7][7] = {
    {vxtNullString, vxtWideString, vxtBlobMemo, vxtNullString, vxtNullString, vxtWideString, vxtBlobWideMemo},
    {vxtWideString, vxtWideString, vxtBlobWideMemo, vxtWideString, vxtWideString, vxtWideString, vxtBlobWideMemo},
    {vxtBlobMemo, vxtWideString, vxtBlobMemo, vxtBlobMemo, vxtBlobMemo, vxtBlobWideMemo, vxtBlobWideMemo},
    {vxtShortString, vxtWideString, vxtBlobMemo, vxtShortString, vxtNullString, vxtWideString, vxtBlobWideMemo},
    {vxtNullString, vxtWideString, vxtBlobMemo, vxtNullString, vxtNullString, vxtWideString, vxtBlobWideMemo},
    {vxtWideString, vxtWideString, vxtBlobWideMemo, vxtWideString, vxtWideString, vxtWideString, vxtBlobWideMemo},
    {vxtBlobWideMemo, vxtBlobWideMemo, vxtBlobWideMemo, vxtBlobWideMemo, vxtBlobWideMemo, vxtBlobWideMemo,
     vxtBlobWideMemo},
};

// The bytes of a value: a byte array's bytes, else its 8-bit text.
std::string ctBytesOf(const TvxVariant& v) {
  if (v.IsByteArray()) {
    const auto& b = v.RawBytes();
    return std::string(b.begin(), b.end());
  }
  return v.AsString();
}

// The relation applied to an ordering answer (-1, 0, 1).
bool ctApply(uint8_t relation, int order) {
  switch (relation) {
    case vxsrEqual:
      return order == 0;
    case vxsrLessEqual:
      return order <= 0;
    case vxsrLess:
      return order < 0;
    case vxsrGreater:
      return order > 0;
    case vxsrGreaterEqual:
      return order >= 0;
    default:
      return order != 0;
  }
}

// The integer variant kinds (a Boolean equals an integer by the truth of
// the integer being 1, whatever its width).
bool ctIsIntegerKind(TvxVarType t) {
  return t == vxvtSmallint || t == vxvtInteger || t == vxvtShortInt || t == vxvtByte || t == vxvtWord ||
         t == vxvtLongWord || t == vxvtInt64;
}

bool ctIsTolerantKind(TvxVarType t) {
  return t == vxvtDouble || t == vxvtSingle || t == vxvtDate || t == vxvtCurrency;
}

// Equality of two values of the same tolerant kind (T2).
bool ctTolerantEqual(TvxVarType t, const TvxVariant& l, const TvxVariant& r) {
  switch (t) {
    case vxvtDouble:
    case vxvtSingle:
      return std::fabs(l.RawFloat() - r.RawFloat()) < kFloatEpsilon;
    case vxvtDate:
      return std::fabs(l.RawFloat() - r.RawFloat()) < gDateTimeEpsilon;
    default:  // currency
      return std::fabs(static_cast<double>(l.RawInt() - r.RawInt()) / 10000.0) < kFloatEpsilon;
  }
}

}  // namespace

// ---- type classes ----------------------------------------------------------------------

bool vxSqlIsStringType(uint8_t t) { return ctStringIndex(t) >= 0; }

bool vxSqlIsNumericType(uint8_t t) {
  return ctIn(t, vxtByte, vxtCurrency) || t == vxtRecRev || t == vxtBCD || t == vxtFmtBCD;
}

bool vxSqlIsIntegerType(uint8_t t) { return ctIn(t, vxtByte, vxtAutoInc) || t == vxtRecRev; }

bool vxSqlIsDateTimeType(uint8_t t) { return ctIn(t, vxtDate, vxtDateTime); }

bool vxSqlIsConcatType(uint8_t t) { return vxSqlIsStringType(t) || t == vxtBlob || t == vxtBlobGraphic; }

bool vxSqlIsAdditiveType(uint8_t t) {
  return ctIn(t, vxtChar, vxtDateTime) || t == vxtBlobMemo || t == vxtShortString || t == vxtNullString ||
         t == vxtWideString || t == vxtRecRev || t == vxtBCD || t == vxtBlobWideMemo || t == vxtFmtBCD;
}

bool vxSqlIsAddendType(uint8_t t) { return vxSqlIsAdditiveType(t) && !vxSqlIsDateTimeType(t); }

// ---- result types ------------------------------------------------------------------------

uint8_t vxSqlNumericResultType(uint8_t a, uint8_t b) {
  bool ai = vxSqlIsIntegerType(a), bi = vxSqlIsIntegerType(b);
  if (ai && bi) return vxtInt64;
  if (a == b) return a;
  if (ai) return b;
  if (bi) return a;
  return vxtExtended;
}

uint8_t vxSqlStringResultType(uint8_t a, uint8_t b) {
  int ia = ctStringIndex(a), ib = ctStringIndex(b);
  if (ia < 0 || ib < 0) return a;
  return kStringTable[ia][ib];
}

uint8_t vxSqlResultType(uint8_t a, uint8_t b) {
  if (vxSqlIsNumericType(a) && vxSqlIsNumericType(b)) return vxSqlNumericResultType(a, b);
  if (vxSqlIsStringType(a) && vxSqlIsStringType(b)) return vxSqlStringResultType(a, b);
  return a;
}

// ---- comparison --------------------------------------------------------------------------

namespace {

// A locale of its own: present and not the default locale of literals.
bool ctOwnLocale(const TvxLocaleDescriptor* d) { return d != nullptr && !vxIsLiteralLocale(d); }

// Of two locales the one that decides: an own locale first (the left one
// before the right one), else whichever is present.
const TvxLocaleDescriptor* ctDecidingLocale(const TvxLocaleDescriptor* a, const TvxLocaleDescriptor* b) {
  if (ctOwnLocale(a)) return a;
  if (ctOwnLocale(b)) return b;
  return a != nullptr ? a : b;
}

}  // namespace

bool vxSqlLocalesCompatible(const TvxLocaleDescriptor* a, const TvxLocaleDescriptor* b) {
  if (a == nullptr || b == nullptr) return true;
  // The default locale of literals yields to the other side.
  if (vxIsLiteralLocale(a) || vxIsLiteralLocale(b)) return true;
  return a->IsEqual(*b);
}

bool vxSqlMergeLocales(const TvxLocaleDescriptor* a, const TvxLocaleDescriptor* b,
                       const TvxLocaleDescriptor*& merged) {
  if (!vxSqlLocalesCompatible(a, b)) return false;
  merged = ctDecidingLocale(a, b);
  return true;
}

void vxSqlComparisonLocale(const TvxLocaleDescriptor* a, const TvxLocaleDescriptor* b, uint32_t& locale,
                           uint32_t& flags) {
  const TvxLocaleDescriptor* d = ctDecidingLocale(a, b);
  locale = d != nullptr ? d->GetLocale() : 0;
  flags = d != nullptr ? d->GetCompareFlags() : 0;
}

bool vxSqlTextsCompareAlike(const TvxSqlTextOperand* operands, size_t count) {
  const TvxSqlTextOperand* firstColumn = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const TvxSqlTextOperand& o = operands[i];
    if (!o.Column) continue;
    const bool text = o.Type == vxtChar || o.Type == vxtWideChar || o.Type == vxtShortString ||
                      o.Type == vxtNullString || o.Type == vxtWideString;
    if (!text) return false;
    if (firstColumn == nullptr) firstColumn = &o;
    if (o.Type != firstColumn->Type || o.Trims != firstColumn->Trims) return false;
  }
  bool first = true;
  uint32_t locale0 = 0, flags0 = 0;
  for (size_t i = 0; i < count; ++i)
    for (size_t j = 0; j < count; ++j) {
      if (i == j) continue;
      if (!vxSqlLocalesCompatible(operands[i].Locale, operands[j].Locale)) return false;
      uint32_t locale = 0, flags = 0;
      vxSqlComparisonLocale(operands[i].Locale, operands[j].Locale, locale, flags);
      if (first) {
        locale0 = locale;
        flags0 = flags;
        first = false;
      } else if (locale != locale0 || flags != flags0) {
        return false;
      }
    }
  return true;
}

bool vxSqlCompareBytes(uint8_t relation, const TvxVariant& left, const TvxVariant& right) {
  std::string l = ctBytesOf(left), r = ctBytesOf(right);
  int c = vxos::CompareStringA(vxos::LOCALE_USER_DEFAULT, 0, l, r);
  if (c == 0) {
    // The system could not compare: order by the bytes themselves.
    int m = l.compare(r);
    return ctApply(relation, m < 0 ? -1 : (m > 0 ? 1 : 0));
  }
  return ctApply(relation, c - vxos::CSTR_EQUAL);
}

bool vxSqlCompareTyped(uint8_t relation, TvxVarType lt, TvxVarType rt, const TvxVariant& left,
                       const TvxVariant& right, uint32_t locale, uint32_t flags) {
  switch (relation) {
    case vxsrEqual:
      if (lt == vxvtBoolean && ctIsIntegerKind(rt))
        return left.RawInt() != 0 ? right.AsInt64() == 1 : right.AsInt64() != 1;
      if (ctIsIntegerKind(lt) && rt == vxvtBoolean)
        return right.RawInt() != 0 ? left.AsInt64() == 1 : left.AsInt64() != 1;
      if (lt == rt && ctIsTolerantKind(lt)) return ctTolerantEqual(lt, left, right);
      return CompareVariantsFast(left, right, locale, flags) == vxcfEqual;
    case vxsrLessEqual:
    case vxsrLess:
    case vxsrGreater:
    case vxsrGreaterEqual: {
      uint8_t c = CompareVariantsFast(left, right, locale, flags);
      if (c == vxcfNull) return false;
      return ctApply(relation, c == vxcfLess ? -1 : (c == vxcfEqual ? 0 : 1));
    }
    default: {
      if ((lt == vxvtBoolean && ctIsIntegerKind(rt)) || (ctIsIntegerKind(lt) && rt == vxvtBoolean))
        return !vxSqlCompareTyped(vxsrEqual, lt, rt, left, right, locale, flags);
      if (lt == rt && ctIsTolerantKind(lt)) return !ctTolerantEqual(lt, left, right);
      uint8_t c = CompareVariantsFast(left, right, locale, flags);
      return c == vxcfLess || c == vxcfGreater;
    }
  }
}

bool vxSqlCompareValues(uint8_t relation, const TvxVariant& left, const TvxVariant& right,
                        const TvxLocaleDescriptor* leftLocale, const TvxLocaleDescriptor* rightLocale,
                        bool trimLeft, bool trimRight, bool skipLocaleCheck) {
  if (left.IsNull() || right.IsNull()) return false;
  if (left.IsByteArray() || right.IsByteArray()) return vxSqlCompareBytes(relation, left, right);
  if (!skipLocaleCheck && !vxSqlLocalesCompatible(leftLocale, rightLocale))
    throw EvxBaseException::CreateMsg("Incompatible locale information in comparison");
  uint32_t locale = 0, flags = 0;
  vxSqlComparisonLocale(leftLocale, rightLocale, locale, flags);
  bool tl = trimLeft && left.VarType() == vxvtOleStr;
  bool tr = trimRight && right.VarType() == vxvtOleStr;
  if (tl || tr) {
    TvxVariant l = tl ? TvxVariant(vxSqlTrimTrailingSpaces(left.RawOleStr())) : left;
    TvxVariant r = tr ? TvxVariant(vxSqlTrimTrailingSpaces(right.RawOleStr())) : right;
    return vxSqlCompareTyped(relation, l.VarType(), r.VarType(), l, r, locale, flags);
  }
  return vxSqlCompareTyped(relation, left.VarType(), right.VarType(), left, right, locale, flags);
}

TvxVariant vxSqlAtSinglePrecision(const TvxVariant& value) {
  if (!value.IsNumeric()) return value;
  return TvxVariant(static_cast<double>(static_cast<float>(value.AsDouble())));
}

// ---- date-time and text routines ------------------------------------------------------

TvxDateTime vxSqlAddTimeParts(TvxDateTime value, int64_t hours, int64_t minutes, int64_t seconds) {
  int h = 0, m = 0, s = 0, ms = 0;
  vxDecodeTime(value, h, m, s, ms);
  // The time of day in seconds plus the counts, carried through minutes and
  // hours into whole days however large the counts are.
  constexpr int64_t kDay = 86400;
  int64_t total = (int64_t{h} * 60 + m) * 60 + s;
  total += hours % kDay * 3600 + minutes % kDay * 60 + seconds % kDay;
  int64_t days = hours / kDay * 3600 + minutes / kDay * 60 + seconds / kDay;
  days += total / kDay;
  total %= kDay;
  if (total < 0) {
    total += kDay;
    --days;
  }
  const TvxDateTime time = vxEncodeTime(static_cast<int>(total / 3600), static_cast<int>(total / 60 % 60),
                                        static_cast<int>(total % 60), ms);
  return std::trunc(value) + time + static_cast<double>(days);
}

std::u16string vxSqlTrimTrailingSpaces(const std::u16string& text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == u' ') --n;
  return text.substr(0, n);
}

void vxSqlSortDoubles(std::vector<double>& values, int64_t low, int64_t high) {
  if (low < 0 || high >= static_cast<int64_t>(values.size())) return;
  while (low < high) {
    int64_t i = low, j = high;
    double pivot = values[static_cast<size_t>((low + high) / 2)];
    while (i <= j) {
      while (values[static_cast<size_t>(i)] < pivot) ++i;
      while (values[static_cast<size_t>(j)] > pivot) --j;
      if (i <= j) {
        std::swap(values[static_cast<size_t>(i)], values[static_cast<size_t>(j)]);
        ++i;
        --j;
      }
    }
    if (low < j) vxSqlSortDoubles(values, low, j);
    low = i;
  }
}

int64_t vxSqlWideCharPos(char16_t ch, const std::u16string& text) {
  size_t p = text.find(ch);
  return p == std::u16string::npos ? 0 : static_cast<int64_t>(p) + 1;
}

int64_t vxSqlWidePos(const std::u16string& sub, const std::u16string& text) {
  if (sub.empty()) return 1;
  if (sub.size() > text.size()) return 0;
  size_t p = text.find(sub);
  return p == std::u16string::npos ? 0 : static_cast<int64_t>(p) + 1;
}

bool vxSqlMatchWildAt(const char16_t* pattern, const char16_t* mask, int64_t count, const char16_t* text,
                      int64_t index, int64_t textLength) {
  if (index < 0 || textLength - index < count) return false;
  for (int64_t k = 0; k < count; ++k) {
    if (mask[k] == u'_') continue;
    if (pattern[k] != text[index + k]) return false;
  }
  return true;
}

bool vxSqlMatchAt(const char16_t* pattern, int64_t count, const char16_t* text, int64_t index,
                  int64_t textLength) {
  if (index < 0 || textLength - index < count) return false;
  for (int64_t k = 0; k < count; ++k)
    if (pattern[k] != text[index + k]) return false;
  return true;
}

int64_t vxSqlFindWild(const char16_t* pattern, const char16_t* mask, int64_t count, const char16_t* text,
                      int64_t start, int64_t textLength) {
  for (int64_t i = start < 0 ? 0 : start; i + count <= textLength; ++i)
    if (vxSqlMatchWildAt(pattern, mask, count, text, i, textLength)) return i + count;
  return -1;
}

int64_t vxSqlFindExact(const char16_t* pattern, int64_t count, const char16_t* text, int64_t start,
                       int64_t textLength) {
  for (int64_t i = start < 0 ? 0 : start; i + count <= textLength; ++i)
    if (vxSqlMatchAt(pattern, count, text, i, textLength)) return i + count;
  return -1;
}

// ---- key relations ---------------------------------------------------------------------------

TvxSqlKeySegment& TvxSqlKeyRelation::AddSegment() {
  segments_.emplace_back();
  return segments_.back();
}

TvxSqlKeySegment& TvxSqlKeyRelation::GetSegment(int32_t index) {
  if (index < 0 || index >= GetSegmentCount()) throw EvxBaseException::CreateMsg("Index out of range");
  return segments_[static_cast<size_t>(index)];
}

const TvxSqlKeySegment& TvxSqlKeyRelation::GetSegment(int32_t index) const {
  return const_cast<TvxSqlKeyRelation*>(this)->GetSegment(index);
}

int32_t TvxSqlKeyRelation::GetEqualitySegmentCount() const {
  int32_t n = 0;
  for (const auto& s : segments_) {
    if (s.Relation != vxsrEqual && s.Relation != vxsrIn) break;
    ++n;
  }
  return n;
}

bool TvxSqlKeyRelation::IsLastSegmentEquality() const {
  return !segments_.empty() && (segments_.back().Relation == vxsrEqual || segments_.back().Relation == vxsrIn);
}

bool TvxSqlKeyRelation::IsLastSegmentClosed() const {
  return IsLastSegmentEquality() || (!segments_.empty() && segments_.back().SecondRelation != 0);
}

// ---- unit constants -----------------------------------------------------------------------

double vxSqlDateTimeEpsilon() { return gDateTimeEpsilon; }
double vxSqlFloatEpsilon() { return kFloatEpsilon; }

void vxSqlExprTypesInit() { gDateTimeEpsilon = vxEncodeTime(0, 0, 0, 2) - vxEncodeTime(0, 0, 0, 1); }
