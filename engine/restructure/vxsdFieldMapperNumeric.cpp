// Converter classes of Boolean, integer, floating-point, currency and BCD
// sources.
#include <charconv>
#include <climits>
#include <type_traits>

#include "vxsdFieldMapperImpl.h"

using namespace vxfm;

namespace {

// ---- Integer types ------------------------------------------------------------
template <TvxFieldType T>
struct IntInfo;
#define VX_INT_INFO(T, Ctype, Mn, Mx, N, L)    \
  template <>                                  \
  struct IntInfo<T> {                          \
    using C = Ctype;                           \
    static constexpr int64_t Min = Mn;         \
    static constexpr int64_t Max = Mx;         \
    [[maybe_unused]] static constexpr int Digits = N; \
    [[maybe_unused]] static constexpr int Longest = L; \
  };
VX_INT_INFO(vxtInt8, int8_t, -128, 127, 3, 4)
VX_INT_INFO(vxtInt16, int16_t, -32768, 32767, 5, 6)
VX_INT_INFO(vxtInt32, int32_t, INT32_MIN, INT32_MAX, 10, 11)
VX_INT_INFO(vxtInt64, int64_t, INT64_MIN, INT64_MAX, 99, 20)
VX_INT_INFO(vxtByte, uint8_t, 0, 255, 3, 3)
VX_INT_INFO(vxtWord16, uint16_t, 0, 65535, 5, 5)
VX_INT_INFO(vxtWord32, uint32_t, 0, 4294967295LL, 10, 10)
VX_INT_INFO(vxtAutoInc, uint32_t, 0, 4294967295LL, 10, 10)
VX_INT_INFO(vxtRecRev, uint32_t, 0, 4294967295LL, 10, 10)
#undef VX_INT_INFO

#define VX_INT_TARGETS(X) X(vxtByte) X(vxtWord16) X(vxtWord32) X(vxtInt8) X(vxtInt16) X(vxtInt32) X(vxtInt64) \
  X(vxtAutoInc) X(vxtRecRev)

bool IsIntType(TvxFieldType t) {
  switch (t) {
#define X(T) case T:
    VX_INT_TARGETS(X)
#undef X
    return true;
    default: return false;
  }
}
int64_t IntMin(TvxFieldType t) {
  switch (t) {
#define X(T) case T: return IntInfo<T>::Min;
    VX_INT_TARGETS(X)
#undef X
    default: return 0;
  }
}
int64_t IntMax(TvxFieldType t) {
  switch (t) {
#define X(T) case T: return IntInfo<T>::Max;
    VX_INT_TARGETS(X)
#undef X
    default: return 0;
  }
}

template <TvxFieldType S>
int64_t ReadInt(const void* p) {
  return static_cast<int64_t>(Load<typename IntInfo<S>::C>(p));
}
template <TvxFieldType T>
void WriteInt(void* p, int64_t v) {
  Store<typename IntInfo<T>::C>(p, static_cast<typename IntInfo<T>::C>(v));
}

// Stores v into integer target T: best fit clamps, check answers 10002.
template <TvxFieldType T, bool Check>
int32_t PutInt(void* t, int64_t v) {
  if (v < IntInfo<T>::Min) {
    if (Check) return kNoFit;
    v = IntInfo<T>::Min;
  } else if (v > IntInfo<T>::Max) {
    if (Check) return kNoFit;
    v = IntInfo<T>::Max;
  }
  WriteInt<T>(t, v);
  return 0;
}

// A routine family over the integer targets: R<T, Check>::Run.
template <template <TvxFieldType, bool> class R>
TvxFieldMapperProc IntProc(TvxFieldType t, bool check) {
  switch (t) {
#define X(T) case T: return check ? &R<T, true>::Run : &R<T, false>::Run;
    VX_INT_TARGETS(X)
#undef X
    default: return nullptr;
  }
}

constexpr int64_t kCurrMax = INT64_MAX;  // count of ten-thousandths
constexpr int64_t kCurrWholeMax = INT64_MAX / 10000;

template <TvxFieldType T>
void WriteFloat(void* t, long double v) {
  if constexpr (T == vxtSingle)
    Store<float>(t, static_cast<float>(v));
  else if constexpr (T == vxtDouble)
    Store<double>(t, static_cast<double>(v));
  else
    vxExtendedStore(t, v);
}

// The decimal text of v in `buf` (at least 21 bytes).
std::string_view IntText(int64_t v, char* buf) {
  auto r = std::to_chars(buf, buf + 24, v);
  return std::string_view(buf, static_cast<size_t>(r.ptr - buf));
}

// ---- Boolean source -------------------------------------------------------------
int32_t BoolCopy(const void*, const void* s, void* t) {
  Store<uint8_t>(t, Load<uint8_t>(s));
  return 0;
}
template <class C>
int32_t BoolUnsigned(const void*, const void* s, void* t) {
  Store<C>(t, static_cast<C>(Load<uint8_t>(s)));
  return 0;
}
template <TvxFieldType T>
int32_t BoolSigned(const void*, const void* s, void* t) {
  auto b = static_cast<int8_t>(Load<uint8_t>(s));
  if constexpr (T == vxtInt64)
    Store<int64_t>(t, b);
  else
    WriteFloat<T>(t, b);
  return 0;
}
template <class C>
int32_t BoolAbs(const void*, const void* s, void* t) {
  int b = static_cast<int8_t>(Load<uint8_t>(s));
  Store<C>(t, static_cast<C>(b < 0 ? -b : b));
  return 0;
}
int32_t BoolToCurr(const void*, const void* s, void* t) {
  Store<int64_t>(t, static_cast<int64_t>(static_cast<int8_t>(Load<uint8_t>(s))) * 10000);
  return 0;
}
int32_t BoolToBytes(const void*, const void* s, void* t) {
  Store<uint8_t>(t, Load<uint8_t>(s) ? 0xFF : 0);
  return 0;
}
int32_t BoolToChar(const void*, const void* s, void* t) {
  Store<uint8_t>(t, Load<uint8_t>(s) ? '1' : '0');
  return 0;
}
int32_t BoolToWideChar(const void*, const void* s, void* t) {
  Store<uint16_t>(t, Load<uint8_t>(s) ? u'1' : u'0');
  return 0;
}
int32_t BoolToShort(const void*, const void* s, void* t) {
  WriteAnsi(vxtShortString, t, Load<uint8_t>(s) ? "1" : "0", 1);
  return 0;
}
int32_t BoolToNull(const void*, const void* s, void* t) {
  WriteAnsi(vxtNullString, t, Load<uint8_t>(s) ? "1" : "0", 1);
  return 0;
}
int32_t BoolToWide(const void*, const void* s, void* t) {
  char16_t c = Load<uint8_t>(s) ? u'1' : u'0';
  WriteWide(t, &c, 1);
  return 0;
}

// ---- Integer sources --------------------------------------------------------------
template <TvxFieldType S>
struct FromInt {
  template <TvxFieldType T, bool Check>
  struct ToInt {
    static int32_t Run(const void*, const void* s, void* t) { return PutInt<T, Check>(t, ReadInt<S>(s)); }
  };
  template <bool Check>
  static int32_t ToBool(const void*, const void* s, void* t) {
    int64_t v = ReadInt<S>(s);
    if (Check && v != 0 && v != 1) return kNoFit;
    Store<uint8_t>(t, v ? 0xFF : 0);
    return 0;
  }
  template <TvxFieldType T>
  static int32_t ToFloat(const void*, const void* s, void* t) {
    int64_t v = ReadInt<S>(s);
    if constexpr (T == vxtSingle)
      Store<float>(t, static_cast<float>(v));
    else if constexpr (T == vxtDouble)
      Store<double>(t, static_cast<double>(v));
    else
      vxExtendedStore(t, static_cast<long double>(v));
    return 0;
  }
  static int32_t ToCurr(const void*, const void* s, void* t) {
    int64_t v = ReadInt<S>(s);
    if (v > kCurrWholeMax) v = kCurrWholeMax;
    if (v < -kCurrWholeMax) v = -kCurrWholeMax;
    Store<int64_t>(t, v * 10000);
    return 0;
  }
  template <bool Check>
  static int32_t ToBcd(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    return StoreCurrencyAsBcd(static_cast<__int128>(ReadInt<S>(s)) * 10000, f.TargetUnits, f.TargetDecPl, Check, t);
  }
  static int32_t ToBytes(const void*, const void* s, void* t) {
    std::memcpy(t, s, sizeof(typename IntInfo<S>::C));
    return 0;
  }
  template <bool Check>
  static int32_t ToChar(const void* d, const void* s, void* t) {
    int64_t v = ReadInt<S>(s);
    char c;
    if (Check) {
      if (v < 0 || v > 9) return kNoFit;
      c = static_cast<char>('0' + v);
    } else {
      char buf[24] = {};  // cleared: GCC 12 at -O3 cannot see that IntText writes it
      c = v < 0 ? '-' : IntText(v, buf)[0];
    }
    PutFirstChar(F(d).TargetType == vxtWideChar, t, std::string_view(&c, 1));
    return 0;
  }
  template <bool Check>
  static int32_t ToText(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    char buf[24];
    return PutText(f.TargetType, f.TargetLength, t, IntText(ReadInt<S>(s), buf), Check);
  }
  // ToText into a null text that holds the longest value: the digits
  // straight into the field and the zero after them, the bytes PutText
  // writes.
  static int32_t ToNullTextFitting(const void*, const void* s, void* t) {
    char* out = static_cast<char*>(t);
    const auto r = std::to_chars(out, out + IntInfo<S>::Longest, ReadInt<S>(s));
    *r.ptr = 0;
    return 0;
  }
};

template <class C, TvxFieldType S>
std::unique_ptr<TvxBaseFieldMapper> IntGetConverter(TvxFieldDescriptor* src, TvxFieldDescriptor* tgt,
                                                    const TvxFieldMapperDescriptor* d, TvxFieldMapperMethod& m) {
  using FI = FromInt<S>;
  bool best = vxIsBestFit(d);
  TvxFieldType t = tgt->GetFieldType();
  if (IsIntType(t)) {
    bool contains = IntMin(t) <= IntInfo<S>::Min && IntInfo<S>::Max <= IntMax(t);
    return Plain<C>(IntProc<FI::template ToInt>(t, !contains && !best), m);
  }
  switch (t) {
    case vxtBoolean: return Plain<C>(best ? &FI::template ToBool<false> : &FI::template ToBool<true>, m);
    case vxtSingle: return Plain<C>(&FI::template ToFloat<vxtSingle>, m);
    case vxtDouble: return Plain<C>(&FI::template ToFloat<vxtDouble>, m);
    case vxtExtended: return Plain<C>(&FI::template ToFloat<vxtExtended>, m);
    case vxtCurrency: return Plain<C>(&FI::ToCurr, m);
    case vxtBCD: {
      int32_t intDigits = tgt->GetUnits() - tgt->GetDecimals();
      if (S != vxtInt64 && intDigits >= IntInfo<S>::Digits) return MakeObject<C>(src, tgt, &FI::ToCurr, m);
      return MakeObject<C>(src, tgt, best ? &FI::template ToBcd<false> : &FI::template ToBcd<true>, m);
    }
    case vxtByteArray:
      if (tgt->GetUnits() < static_cast<int32_t>(sizeof(typename IntInfo<S>::C)) ||
          tgt->GetLength() < static_cast<int32_t>(sizeof(typename IntInfo<S>::C)))
        return nullptr;
      return Plain<C>(&FI::ToBytes, m);
    case vxtChar:
    case vxtWideChar: return MakeObject<C>(src, tgt, best ? &FI::template ToChar<false> : &FI::template ToChar<true>, m);
    case vxtShortString:
    case vxtNullString:
    case vxtWideString: {
      // No value can be cut when the longest text fits.
      bool fits = IntInfo<S>::Longest <= TextCapacity(t, tgt->GetLength());
      if (fits && t == vxtNullString) return MakeObject<C>(src, tgt, &FI::ToNullTextFitting, m);
      return MakeObject<C>(src, tgt, best || fits ? &FI::template ToText<false> : &FI::template ToText<true>, m);
    }
    default: return nullptr;
  }
}

// ---- Floating-point sources --------------------------------------------------------
template <TvxFieldType S>
long double ReadFloat(const void* p) {
  if constexpr (S == vxtSingle)
    return Load<float>(p);
  else if constexpr (S == vxtDouble)
    return Load<double>(p);
  else
    return vxExtendedLoad(p);
}
template <TvxFieldType S>
constexpr long double Tolerance() {
  return S == vxtSingle ? 1E-4L : S == vxtDouble ? 1E-12L : 1E-16L;
}
template <TvxFieldType S>
bool SameValue(long double a, long double b) {
  long double r = Tolerance<S>();
  long double m = std::fmin(std::fabs(a), std::fabs(b)) * r;
  return std::fabs(a - b) <= std::fmax(m, r);
}
bool IsWhole(long double v) { return std::fabs(v - std::trunc(v)) <= 1E-16L; }

template <TvxFieldType S>
struct FromFloat {
  template <TvxFieldType T, bool Check>
  struct ToInt {
    static int32_t Run(const void*, const void* s, void* t) {
      long double v = ReadFloat<S>(s);
      if (std::isnan(v)) {
        if (Check) return kNoFit;
        v = 0;
      }
      auto lo = static_cast<long double>(IntInfo<T>::Min), hi = static_cast<long double>(IntInfo<T>::Max);
      if (v < lo || v > hi) {
        if (Check) return kNoFit;
        WriteInt<T>(t, v < lo ? IntInfo<T>::Min : IntInfo<T>::Max);
        return 0;
      }
      if (Check && !IsWhole(v)) return kNoFit;
      WriteInt<T>(t, static_cast<int64_t>(std::nearbyint(v)));
      return 0;
    }
  };
  template <bool Check>
  static int32_t ToBool(const void*, const void* s, void* t) {
    long double v = ReadFloat<S>(s);
    if (std::isnan(v)) {
      if (Check) return kNoFit;
      v = 0;
    }
    bool zero = SameValue<S>(v, 0);
    Store<uint8_t>(t, zero ? 0 : 0xFF);
    if (Check && !zero && !SameValue<S>(v, 1)) return kNoFit;
    return 0;
  }
  // Narrowing with the decimal bounds of the target; widening and copies
  // are exact.
  template <TvxFieldType T, bool Check>
  static int32_t ToFloat(const void*, const void* s, void* t) {
    long double v = ReadFloat<S>(s);
    constexpr bool narrowing = (T == vxtSingle && S != vxtSingle) || (T == vxtDouble && S == vxtExtended);
    if constexpr (narrowing) {
      constexpr long double hi = T == vxtSingle ? 3.4E38L : 1.7E308L;
      constexpr long double tiny = T == vxtSingle ? 1.5E-45L : 5E-324L;
      long double a = std::fabs(v);
      if (Check && (std::isnan(v) || a > hi || (a != 0 && a < tiny))) return kNoFit;
      if (a > hi) v = std::signbit(v) ? -hi : hi;
    }
    WriteFloat<T>(t, v);
    return 0;
  }
  template <bool Check>
  static int32_t ToCurr(const void*, const void* s, void* t) {
    long double v = ReadFloat<S>(s);
    if (std::isnan(v)) {
      if (Check) return kNoFit;
      v = 0;
    }
    long double x = v * 10000.0L;
    constexpr auto hi = static_cast<long double>(kCurrMax);
    if (x > hi || x < -hi) {
      if (Check) return kNoFit;
      Store<int64_t>(t, x > 0 ? kCurrMax : -kCurrMax);
      return 0;
    }
    if (Check && !IsWhole(x)) return kNoFit;
    Store<int64_t>(t, static_cast<int64_t>(std::nearbyint(x)));
    return 0;
  }
  template <bool Check>
  static int32_t ToBcd(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    long double v = ReadFloat<S>(s);
    if (!std::isfinite(v) || std::fabs(v) >= 1E17L) {  // NaN, infinity or beyond any BCD field
      if (Check) return kNoFit;
      __int128 c = std::isnan(v) ? 0 : (v > 0 ? static_cast<__int128>(kCurrMax) : -static_cast<__int128>(kCurrMax));
      return StoreCurrencyAsBcd(c, f.TargetUnits, f.TargetDecPl, false, t);
    }
    return StoreDoubleAsBcd(static_cast<double>(v), f.TargetUnits, f.TargetDecPl, Check, t);
  }
  static int32_t ToBytes(const void*, const void* s, void* t) {
    std::memcpy(t, s, S == vxtSingle ? 4 : S == vxtDouble ? 8 : 10);
    return 0;
  }
  template <bool Check>
  static int32_t ToChar(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    long double v = ReadFloat<S>(s);
    bool wide = f.TargetType == vxtWideChar;
    if (Check) {
      if (!(v >= 0 && v <= 9 && v == std::trunc(v))) return kNoFit;
      char c = static_cast<char>('0' + static_cast<int>(v));
      PutFirstChar(wide, t, std::string_view(&c, 1));
    } else {
      PutFirstChar(wide, t, vxFloatToStr(static_cast<double>(v), f.Format));
    }
    return 0;
  }
  template <bool Check>
  static int32_t ToText(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    return PutText(f.TargetType, f.TargetLength, t, vxFloatToStr(static_cast<double>(ReadFloat<S>(s)), f.Format),
                   Check);
  }
};

template <class C, TvxFieldType S>
std::unique_ptr<TvxBaseFieldMapper> FloatGetConverter(TvxFieldDescriptor* src, TvxFieldDescriptor* tgt,
                                                      const TvxFieldMapperDescriptor* d, TvxFieldMapperMethod& m) {
  using FF = FromFloat<S>;
  bool best = vxIsBestFit(d);
  TvxFieldType t = tgt->GetFieldType();
  if (IsIntType(t)) return Plain<C>(IntProc<FF::template ToInt>(t, !best), m);
  switch (t) {
    case vxtBoolean: return Plain<C>(best ? &FF::template ToBool<false> : &FF::template ToBool<true>, m);
    case vxtSingle:
      return Plain<C>(best || S == vxtSingle ? &FF::template ToFloat<vxtSingle, false>
                                             : &FF::template ToFloat<vxtSingle, true>, m);
    case vxtDouble:
      return Plain<C>(best || S != vxtExtended ? &FF::template ToFloat<vxtDouble, false>
                                               : &FF::template ToFloat<vxtDouble, true>, m);
    case vxtExtended: return Plain<C>(&FF::template ToFloat<vxtExtended, false>, m);
    case vxtCurrency: return Plain<C>(best ? &FF::template ToCurr<false> : &FF::template ToCurr<true>, m);
    case vxtBCD: return MakeObject<C>(src, tgt, best ? &FF::template ToBcd<false> : &FF::template ToBcd<true>, m);
    case vxtByteArray: {
      int32_t need = S == vxtSingle ? 4 : S == vxtDouble ? 8 : 10;
      if (tgt->GetUnits() < need || tgt->GetLength() < need) return nullptr;
      return Plain<C>(&FF::ToBytes, m);
    }
    case vxtChar:
    case vxtWideChar:
      return MakeObject<C>(src, tgt, best ? &FF::template ToChar<false> : &FF::template ToChar<true>, m, true);
    case vxtShortString:
    case vxtNullString:
    case vxtWideString:
      return MakeObject<C>(src, tgt, best ? &FF::template ToText<false> : &FF::template ToText<true>, m, true);
    default: return nullptr;
  }
}

// ---- Currency and BCD sources (a count of ten-thousandths) ----------------------------
std::string CurrText(int64_t c, const TvxFormatSettings& fs) {
  return vxFloatToStr(static_cast<double>(static_cast<long double>(c) / 10000.0L), fs);
}

struct FromCurr {
  template <TvxFieldType T, bool Check>
  struct ToInt {
    static int32_t Run(const void*, const void* s, void* t) {
      int64_t c = Load<int64_t>(s);
      if constexpr (T != vxtInt64) {
        if (c < IntInfo<T>::Min * 10000 || c > IntInfo<T>::Max * 10000) {
          if (Check) return kNoFit;
          WriteInt<T>(t, c < 0 ? IntInfo<T>::Min : IntInfo<T>::Max);
          return 0;
        }
      }
      if (Check && c % 10000 != 0) return kNoFit;
      WriteInt<T>(t, RoundUnits(c));
      return 0;
    }
  };
  template <bool Check>
  static int32_t ToBool(const void*, const void* s, void* t) {
    int64_t c = Load<int64_t>(s);
    if (Check && c != 0 && c != 10000) return kNoFit;
    Store<uint8_t>(t, c ? 0xFF : 0);
    return 0;
  }
  template <TvxFieldType T>
  static int32_t ToFloat(const void*, const void* s, void* t) {
    WriteFloat<T>(t, static_cast<long double>(Load<int64_t>(s)) / 10000.0L);
    return 0;
  }
  static int32_t ToCurr(const void*, const void* s, void* t) {
    int64_t c = Load<int64_t>(s);
    Store<int64_t>(t, c == INT64_MIN ? -kCurrMax : c);
    return 0;
  }
  template <bool Check>
  static int32_t ToBcd(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    return StoreCurrencyAsBcd(Load<int64_t>(s), f.TargetUnits, f.TargetDecPl, Check, t);
  }
  static int32_t ToBytes(const void*, const void* s, void* t) {
    std::memcpy(t, s, 8);
    return 0;
  }
  template <bool Check>
  static int32_t ToChar(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    int64_t c = Load<int64_t>(s);
    bool wide = f.TargetType == vxtWideChar;
    if (Check) {
      if (c < 0 || c > 90000 || c % 10000 != 0) return kNoFit;
      char ch = static_cast<char>('0' + c / 10000);
      PutFirstChar(wide, t, std::string_view(&ch, 1));
    } else {
      PutFirstChar(wide, t, CurrText(c, f.Format));
    }
    return 0;
  }
  template <bool Check>
  static int32_t ToText(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    return PutText(f.TargetType, f.TargetLength, t, CurrText(Load<int64_t>(s), f.Format), Check);
  }
};

// The integer routines that store the source's value in a target of the
// same storage: the bytes written are the source's own.
template <TvxFieldType S, TvxFieldType T>
bool StoresSourceBytes(TvxFieldMapperProc code) {
  if constexpr (std::is_same_v<typename IntInfo<S>::C, typename IntInfo<T>::C>)
    return code == &FromInt<S>::template ToInt<T, false>::Run || code == &FromInt<S>::template ToInt<T, true>::Run;
  else
    return false;
}
template <TvxFieldType S>
bool IntCopies(TvxFieldMapperProc code) {
#define X(T) \
  if (StoresSourceBytes<S, T>(code)) return true;
  VX_INT_TARGETS(X)
#undef X
  return false;
}

}  // namespace

// ---- GetConverter of the classes ----------------------------------------------------
std::unique_ptr<TvxBaseFieldMapper> TvxBooleanMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  if (sourceField->GetFieldType() != vxtBoolean || targetField->GetLength() < 1) return nullptr;
  using C = TvxBooleanMapper;
  switch (targetField->GetFieldType()) {
    case vxtBoolean:
    case vxtInt8:
    case vxtByte: return Plain<C>(&BoolCopy, method);
    case vxtInt16: return Plain<C>(&BoolUnsigned<int16_t>, method);
    case vxtInt32: return Plain<C>(&BoolUnsigned<int32_t>, method);
    case vxtInt64: return Plain<C>(&BoolSigned<vxtInt64>, method);
    case vxtSingle: return Plain<C>(&BoolSigned<vxtSingle>, method);
    case vxtDouble: return Plain<C>(&BoolSigned<vxtDouble>, method);
    case vxtExtended: return Plain<C>(&BoolSigned<vxtExtended>, method);
    case vxtWord16: return Plain<C>(&BoolAbs<uint16_t>, method);
    case vxtWord32:
    case vxtAutoInc:
    case vxtRecRev: return Plain<C>(&BoolAbs<uint32_t>, method);
    case vxtCurrency:
    case vxtBCD: return Plain<C>(&BoolToCurr, method);
    case vxtByteArray: return Plain<C>(&BoolToBytes, method);
    case vxtChar: return Plain<C>(&BoolToChar, method);
    case vxtWideChar: return Plain<C>(&BoolToWideChar, method);
    case vxtShortString: return targetField->GetLength() >= 2 ? Plain<C>(&BoolToShort, method) : nullptr;
    case vxtNullString: return targetField->GetLength() >= 2 ? Plain<C>(&BoolToNull, method) : nullptr;
    case vxtWideString: return targetField->GetLength() >= 4 ? Plain<C>(&BoolToWide, method) : nullptr;
    default: return nullptr;
  }
}

#define VX_INT_MAPPER(Cls, Src, Accept)                                               \
  std::unique_ptr<TvxBaseFieldMapper> Cls::GetConverter(VX_GET_CONVERTER_PARAMS) {    \
    method.Clear();                                                                   \
    TvxFieldType s = sourceField->GetFieldType();                                     \
    if (!(Accept)) return nullptr;                                                    \
    return IntGetConverter<Cls, Src>(sourceField, targetField, mapperDescriptor, method); \
  }
VX_INT_MAPPER(TvxInt8Mapper, vxtInt8, s == vxtInt8)
VX_INT_MAPPER(TvxInt16Mapper, vxtInt16, s == vxtInt16)
VX_INT_MAPPER(TvxInt32Mapper, vxtInt32, s == vxtInt32)
VX_INT_MAPPER(TvxInt64Mapper, vxtInt64, s == vxtInt64)
VX_INT_MAPPER(TvxByte8Mapper, vxtByte, s == vxtByte)
VX_INT_MAPPER(TvxWord16Mapper, vxtWord16, s == vxtWord16)
VX_INT_MAPPER(TvxWord32Mapper, vxtWord32, s == vxtWord32 || s == vxtAutoInc || s == vxtRecRev)
#undef VX_INT_MAPPER

#define VX_FLOAT_MAPPER(Cls, Src)                                                       \
  std::unique_ptr<TvxBaseFieldMapper> Cls::GetConverter(VX_GET_CONVERTER_PARAMS) {      \
    method.Clear();                                                                     \
    if (sourceField->GetFieldType() != Src) return nullptr;                             \
    return FloatGetConverter<Cls, Src>(sourceField, targetField, mapperDescriptor, method); \
  }
VX_FLOAT_MAPPER(TvxSingleMapper, vxtSingle)
VX_FLOAT_MAPPER(TvxDoubleMapper, vxtDouble)
VX_FLOAT_MAPPER(TvxExtendedMapper, vxtExtended)
#undef VX_FLOAT_MAPPER

std::unique_ptr<TvxBaseFieldMapper> TvxCurrencyMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  TvxFieldType s = sourceField->GetFieldType();
  if (s != vxtCurrency && s != vxtBCD) return nullptr;
  using C = TvxCurrencyMapper;
  using FC = FromCurr;
  bool best = vxIsBestFit(mapperDescriptor);
  TvxFieldType t = targetField->GetFieldType();
  if (IsIntType(t)) return Plain<C>(IntProc<FC::ToInt>(t, !best), method);
  switch (t) {
    case vxtBoolean: return Plain<C>(best ? &FC::ToBool<false> : &FC::ToBool<true>, method);
    case vxtSingle: return Plain<C>(&FC::ToFloat<vxtSingle>, method);
    case vxtDouble: return Plain<C>(&FC::ToFloat<vxtDouble>, method);
    case vxtExtended: return Plain<C>(&FC::ToFloat<vxtExtended>, method);
    case vxtCurrency: return Plain<C>(&FC::ToCurr, method);
    case vxtBCD:
      if (targetField->GetUnits() == 20) return MakeObject<C>(sourceField, targetField, &FC::ToCurr, method);
      return MakeObject<C>(sourceField, targetField, best ? &FC::ToBcd<false> : &FC::ToBcd<true>, method);
    case vxtByteArray:
      if (targetField->GetUnits() < 8 || targetField->GetLength() < 8) return nullptr;
      return Plain<C>(&FC::ToBytes, method);
    case vxtChar:
    case vxtWideChar:
      return MakeObject<C>(sourceField, targetField, best ? &FC::ToChar<false> : &FC::ToChar<true>, method, true);
    case vxtShortString:
    case vxtNullString:
    case vxtWideString:
      return MakeObject<C>(sourceField, targetField, best ? &FC::ToText<false> : &FC::ToText<true>, method, true);
    default: return nullptr;
  }
}

size_t vxFieldMapperCopySize(TvxFieldMapperProc code, TvxFieldType source) {
  if (!code) return 0;
  switch (source) {
    case vxtBoolean: return code == &BoolCopy ? 1 : 0;
#define X(S) \
  case S: return IntCopies<S>(code) ? sizeof(IntInfo<S>::C) : 0;
    VX_INT_TARGETS(X)
#undef X
    default: return 0;
  }
}
