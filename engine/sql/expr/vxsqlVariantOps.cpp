// Arithmetic on variant values as SQL expressions use it.
#include "vxsqlVariantOps.h"

#include <cstdint>
#include <limits>

namespace {

enum class TKind { Integer, Currency, Float, Date, Text, Other };

TKind voKind(const TvxVariant& v) {
  switch (v.VarType()) {
    case vxvtSmallint:
    case vxvtInteger:
    case vxvtShortInt:
    case vxvtByte:
    case vxvtWord:
    case vxvtLongWord:
    case vxvtInt64:
    case vxvtBoolean:
      return TKind::Integer;
    case vxvtCurrency:
      return TKind::Currency;
    case vxvtSingle:
    case vxvtDouble:
    case vxvtFmtBcd:
      return TKind::Float;
    case vxvtDate:
      return TKind::Date;
    case vxvtOleStr:
    case vxvtString:
      return TKind::Text;
    default:
      return TKind::Other;
  }
}

[[noreturn]] void voOverflow() {
  throw EvxVariantOverflowError::CreateMsg("Arithmetic overflow in variant operation");
}

[[noreturn]] void voInvalid(const TvxVariant& a, const TvxVariant& b) {
  throw EvxVariantTypeCastError::CreateMsgFmt("Invalid variant operation between (%s) and (%s)",
                                               TvxVariant::TypeName(a.VarType()), TvxVariant::TypeName(b.VarType()));
}

TvxVariant voInt(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) voOverflow();
  return TvxVariant(static_cast<int64_t>(v));
}

TvxVariant voCurrency(long double v) {
  if (v > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
      v < static_cast<long double>(std::numeric_limits<int64_t>::min()))
    voOverflow();
  return TvxVariant::Currency(static_cast<int64_t>(v));
}

// 0 add, 1 subtract, 2 multiply.
TvxVariant voArith(int op, const TvxVariant& a, const TvxVariant& b) {
  if (a.IsNull() || b.IsNull()) return TvxVariant::Null();
  TKind ka = voKind(a), kb = voKind(b);
  if (ka == TKind::Other && !a.IsEmpty()) voInvalid(a, b);
  if (kb == TKind::Other && !b.IsEmpty()) voInvalid(a, b);
  if (ka == TKind::Text && kb == TKind::Text && op == 0) return TvxVariant(a.AsOleStr() + b.AsOleStr());
  if (a.IsEmpty()) ka = TKind::Integer;
  if (b.IsEmpty()) kb = TKind::Integer;
  if (ka == TKind::Integer && kb == TKind::Integer) {
    __int128 x = a.AsInt64(), y = b.AsInt64();
    return voInt(op == 0 ? x + y : op == 1 ? x - y : x * y);
  }
  if ((ka == TKind::Currency || kb == TKind::Currency) && ka != TKind::Float && kb != TKind::Float &&
      ka != TKind::Date && kb != TKind::Date && ka != TKind::Text && kb != TKind::Text) {
    long double x = static_cast<long double>(a.AsCurrency()), y = static_cast<long double>(b.AsCurrency());
    if (op == 2) return voCurrency(x * y / 10000.0L);
    return voCurrency(op == 0 ? x + y : x - y);
  }
  double x = a.AsDouble(), y = b.AsDouble();
  double r = op == 0 ? x + y : op == 1 ? x - y : x * y;
  // A date plus or minus a number stays a date; a date minus a date is a number of days.
  if (op != 2 && (ka == TKind::Date) != (kb == TKind::Date)) return TvxVariant::Date(r);
  return TvxVariant(r);
}

}  // namespace

bool vxSqlIsIntegerVariant(const TvxVariant& a) {
  switch (a.VarType()) {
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

TvxVariant vxSqlVarAdd(const TvxVariant& a, const TvxVariant& b) { return voArith(0, a, b); }
TvxVariant vxSqlVarSub(const TvxVariant& a, const TvxVariant& b) { return voArith(1, a, b); }
TvxVariant vxSqlVarMul(const TvxVariant& a, const TvxVariant& b) { return voArith(2, a, b); }

TvxVariant vxSqlVarDiv(const TvxVariant& a, const TvxVariant& b) {
  if (a.IsNull() || b.IsNull()) return TvxVariant::Null();
  if ((voKind(a) == TKind::Other && !a.IsEmpty()) || (voKind(b) == TKind::Other && !b.IsEmpty())) voInvalid(a, b);
  double y = b.AsDouble();
  if (y == 0) throw EvxVariantError::CreateMsg("Division by zero");
  return TvxVariant(a.AsDouble() / y);
}

TvxVariant vxSqlVarIntDiv(const TvxVariant& a, const TvxVariant& b) {
  if (a.IsNull() || b.IsNull()) return TvxVariant::Null();
  int64_t x = a.AsInt64(), y = b.AsInt64();
  if (y == 0) throw EvxVariantError::CreateMsg("Division by zero");
  if (y == -1) return voInt(-static_cast<__int128>(x));
  return TvxVariant(x / y);
}

TvxVariant vxSqlVarNeg(const TvxVariant& a) {
  switch (voKind(a)) {
    case TKind::Integer:
      return voInt(-static_cast<__int128>(a.AsInt64()));
    case TKind::Currency:
      if (a.RawInt() == std::numeric_limits<int64_t>::min()) voOverflow();
      return TvxVariant::Currency(-a.RawInt());
    case TKind::Date:
      return TvxVariant::Date(-a.RawFloat());
    case TKind::Float:
    case TKind::Text:
      return TvxVariant(-a.AsDouble());
    default:
      if (a.IsNull() || a.IsEmpty()) return a;
      voInvalid(a, a);
  }
}

bool vxSqlVarIsZero(const TvxVariant& a) {
  switch (voKind(a)) {
    case TKind::Integer:
      return a.AsInt64() == 0;
    case TKind::Currency:
      return a.RawInt() == 0;
    case TKind::Float:
    case TKind::Date:
      return a.AsDouble() == 0;
    case TKind::Text: {
      double d;
      try {
        d = a.AsDouble();
      } catch (const EvxBaseException&) {
        return false;
      }
      return d == 0;
    }
    default:
      return false;
  }
}
