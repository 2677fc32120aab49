// Composite key field engines: one per key field of a composite key.
#include "vxsdKeyFieldEngineBase.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "vxllBytes.h"
#include "vxllMemory.h"
#include "vxllScratch.h"
#include "vxllSync.h"
#include "vxllUtils.h"
#include "vxosError.h"
#include "vxosNls.h"
#include "vxsdFmtBcd.h"
#include "vxsdNativeVariantConverter.h"

namespace {

using E = TvxCompositeKeyFieldEngine;

// ---- registry -----------------------------------------------------------------------------
using TvxKeyFieldEngineRegistry = TvxClassRegistry<const TvxKeyFieldEngineClass*>;
TvxPadlock* gRegistryLock = nullptr;
std::unique_ptr<TvxKeyFieldEngineRegistry> gRegistry;

class TvxRegistryGuard {
 public:
  TvxRegistryGuard() {
    if (gRegistryLock) gRegistryLock->Lock();
  }
  ~TvxRegistryGuard() {
    if (gRegistryLock) gRegistryLock->Unlock();
  }
  TvxRegistryGuard(const TvxRegistryGuard&) = delete;
  TvxRegistryGuard& operator=(const TvxRegistryGuard&) = delete;
};

// ---- little helpers -------------------------------------------------------------------------
using vxll::Load;

// -1, 0, 1; unordered values (NaN) are equal.
template <class T>
int8_t Order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int8_t Sign(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

// The platform comparison's answer (1, 2, 3) as -1, 0, 1; a failure raises.
int8_t FromCompareString(int r, const char* action) {
  if (r == 0) vxRaiseLastOSError(action, vxec::OSError);
  return static_cast<int8_t>(r - 2);
}

uint8_t UpperAscii(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

int32_t BoundedLength(const uint8_t* s, int32_t max) {
  int32_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

int32_t BoundedWideLength(const uint8_t* s, int32_t maxUnits) {
  int32_t n = 0;
  while (n < maxUnits && (s[2 * n] | s[2 * n + 1])) ++n;
  return n;
}

// UTF-16 units of a key value, copied to aligned storage (only the units
// read: an area zeroed whole would cost more than the compare of a short
// key; an empty value reads as one zero unit).
class TvxWideValue {
 public:
  TvxWideValue(const uint8_t* bytes, int32_t units) : buf_(static_cast<std::size_t>(units > 0 ? units : 1)), units_(units) {
    if (units > 0)
      std::memcpy(buf_.Data(), bytes, static_cast<std::size_t>(units) * 2);
    else
      buf_.Data()[0] = 0;
  }
  const char16_t* Data() { return buf_.Data(); }
  int32_t Units() const { return units_; }

 private:
  TvxScratch<char16_t, 128> buf_;
  int32_t units_;
};

// Cuts a unit count so that it does not end between the two halves of a
// surrogate pair.
int32_t WholeUnits(const char16_t* w, int32_t n) {
  if (n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  return n;
}

// ---- 80-bit extended values -----------------------------------------------------------------
int8_t CompareExtended(const uint8_t* a, const uint8_t* b) {
  uint64_t ma = Load<uint64_t>(a), mb = Load<uint64_t>(b);
  uint16_t ea = Load<uint16_t>(a + 8), eb = Load<uint16_t>(b + 8);
  const uint64_t kFraction = 0x7FFFFFFFFFFFFFFFull;
  bool nanA = (ea & 0x7FFF) == 0x7FFF && (ma & kFraction) != 0;
  bool nanB = (eb & 0x7FFF) == 0x7FFF && (mb & kFraction) != 0;
  if (nanA || nanB) return 0;
  bool zeroA = (ea & 0x7FFF) == 0 && ma == 0, zeroB = (eb & 0x7FFF) == 0 && mb == 0;
  if (zeroA && zeroB) return 0;
  bool negA = !zeroA && (ea & 0x8000), negB = !zeroB && (eb & 0x8000);
  if (negA != negB) return negA ? -1 : 1;
  int8_t magnitude = Order(ea & 0x7FFF, eb & 0x7FFF);
  if (magnitude == 0) magnitude = Order(ma, mb);
  return negA ? static_cast<int8_t>(-magnitude) : magnitude;
}

// ---- fixed-size compares --------------------------------------------------------------------
int8_t CmpBoolean(const E&, const uint8_t* a, const uint8_t* b) { return Order(a[0] != 0, b[0] != 0); }
int8_t CmpUInt8(const E&, const uint8_t* a, const uint8_t* b) { return Order(a[0], b[0]); }
int8_t CmpCharIC(const E&, const uint8_t* a, const uint8_t* b) { return Order(UpperAscii(a[0]), UpperAscii(b[0])); }
int8_t CmpCharLocale(const E& e, const uint8_t* a, const uint8_t* b) {
  return FromCompareString(vxos::CompareStringA(e.GetLocaleId(), e.GetCompareFlags(), reinterpret_cast<const char*>(a), 1,
                                                reinterpret_cast<const char*>(b), 1),
                           "CompareStringA");
}
int8_t CmpWideChar(const E& e, const uint8_t* a, const uint8_t* b) {
  char16_t ca = Load<char16_t>(a), cb = Load<char16_t>(b);
  return FromCompareString(vxos::CompareStringW(e.GetLocaleId(), e.GetCompareFlags(), &ca, 1, &cb, 1), "CompareStringW");
}
template <class T>
int8_t CmpNumber(const E&, const uint8_t* a, const uint8_t* b) {
  return Order(Load<T>(a), Load<T>(b));
}
int8_t CmpExtended(const E&, const uint8_t* a, const uint8_t* b) { return CompareExtended(a, b); }
int8_t CmpBytes(const E& e, const uint8_t* a, const uint8_t* b) {
  return Sign(std::memcmp(a, b, static_cast<std::size_t>(e.GetKeyFieldLength())));
}
int8_t PartialCmpBytes(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  int32_t n = std::min(length, e.GetKeyFieldLength());
  return n > 0 ? Sign(std::memcmp(a, b, static_cast<std::size_t>(n))) : 0;
}
int8_t CmpGuidText(const E&, const uint8_t* a, const uint8_t* b) {
  TvxGuid ga, gb;
  ga.D1 = Load<uint32_t>(a);
  ga.D2 = Load<uint16_t>(a + 4);
  ga.D3 = Load<uint16_t>(a + 6);
  std::memcpy(ga.D4, a + 8, 8);
  gb.D1 = Load<uint32_t>(b);
  gb.D2 = Load<uint16_t>(b + 4);
  gb.D3 = Load<uint16_t>(b + 6);
  std::memcpy(gb.D4, b + 8, 8);
  std::string ta = ga.ToString(), tb = gb.ToString();
  return FromCompareString(vxos::CompareStringA(vxos::LOCALE_SYSTEM_DEFAULT, 0, ta, tb), "CompareStringA");
}
int8_t CmpFmtBcd(const E& e, const uint8_t* a, const uint8_t* b) {
  TvxBcd x{}, y{};
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(e.GetKeyFieldLength()), sizeof(TvxBcd));
  std::memcpy(&x, a, n);
  std::memcpy(&y, b, n);
  return Sign(vxBcdCompare(x, y));
}

// ---- 8-bit strings ----------------------------------------------------------------------------
// How two 8-bit texts compare: by the locale, by bytes with ASCII letters
// folded, or by bytes.
enum class TextRule { Locale, IgnoreCase, Bytes };

template <TextRule R>
int8_t CompareText(const E& e, const uint8_t* a, int32_t na, const uint8_t* b, int32_t nb) {
  if constexpr (R == TextRule::Locale) {
    return FromCompareString(vxos::CompareStringA(e.GetLocaleId(), e.GetCompareFlags(), reinterpret_cast<const char*>(a),
                                                  na, reinterpret_cast<const char*>(b), nb),
                             "CompareStringA");
  } else {
    int32_t n = std::min(na, nb);
    for (int32_t i = 0; i < n; ++i) {
      uint8_t x = a[i], y = b[i];
      if constexpr (R == TextRule::IgnoreCase) {
        x = UpperAscii(x);
        y = UpperAscii(y);
      }
      if (x != y) return x < y ? -1 : 1;
    }
    return Order(na, nb);
  }
}

// The characters of a key value: short strings after their length byte,
// null strings up to their terminator, both at most C = key field length - 1.
struct TextOf {
  const uint8_t* Text;
  int32_t Length;
};
inline int32_t MaxChars(const E& e) { return e.GetKeyFieldLength() - 1; }
inline TextOf ShortText(const E& e, const uint8_t* v) { return {v + 1, std::min<int32_t>(v[0], MaxChars(e))}; }
inline TextOf NullText(const E& e, const uint8_t* v) { return {v, BoundedLength(v, MaxChars(e))}; }

// Null strings compared by their bytes: the first place among the first C
// where they differ or both end decides (an ended text's zero byte sorts
// before every character: the shorter text first), as CompareText over
// the lengths. Eight bytes at a time while eight are left, each group
// tested for a zero byte of `a` at once (the lowest flagged byte is the
// first zero one; on a little-endian host, where the first byte is the
// lowest).
int8_t CmpNullBytes(const E& e, const uint8_t* a, const uint8_t* b) {
  const int32_t max = MaxChars(e);
  int32_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= max; i += 8) {
      uint64_t va, vb;
      std::memcpy(&va, a + i, 8);
      std::memcpy(&vb, b + i, 8);
      const uint64_t zero = (va - 0x0101010101010101ull) & ~va & 0x8080808080808080ull;
      const uint64_t diff = va ^ vb;
      if (diff | zero) {
        const int at = std::min(diff ? std::countr_zero(diff) / 8 : 8, zero ? std::countr_zero(zero) / 8 : 8);
        const uint8_t x = a[i + at], y = b[i + at];
        return x == y ? 0 : (x < y ? -1 : 1);
      }
    }
  }
  for (; i < max; ++i) {
    const uint8_t x = a[i], y = b[i];
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

template <TextRule R, TextOf (*Get)(const E&, const uint8_t*)>
int8_t CmpText(const E& e, const uint8_t* a, const uint8_t* b) {
  if constexpr (R == TextRule::Bytes && Get == &NullText) return CmpNullBytes(e, a, b);
  TextOf x = Get(e, a), y = Get(e, b);
  return CompareText<R>(e, x.Text, x.Length, y.Text, y.Length);
}

// The partial length: the special values stand for the first or the second
// value's length; then capped at `cap`.
int32_t PartialLength(int32_t length, int32_t length1, int32_t length2, int32_t cap) {
  if (length == vxPartialLengthOfValue1)
    length = length1;
  else if (length == vxPartialLengthOfValue2)
    length = length2;
  return std::min(length, cap);
}

template <TextRule R, TextOf (*Get)(const E&, const uint8_t*)>
int8_t PartialCmpText(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  TextOf x = Get(e, a), y = Get(e, b);
  int32_t l = PartialLength(length, x.Length, y.Length, MaxChars(e));
  if (l < 0) l = 0;
  return CompareText<R>(e, x.Text, std::min(x.Length, l), y.Text, std::min(y.Length, l));
}

// Partial compare in a multi-byte key code page: both values as UTF-16, cut
// to L characters, compared by the locale.
template <TextOf (*Get)(const E&, const uint8_t*), std::size_t Room>
int8_t PartialCmpTextMBCS(const E& e, const uint8_t* a, const uint8_t* b, int32_t length, const char* action) {
  TextOf x = Get(e, a), y = Get(e, b);
  TvxScratch<char16_t, 256> wa(Room, true), wb(Room, true);
  int na = 0, nb = 0;
  if (x.Length > 0) {
    na = vxos::MultiByteToWideChar(e.GetKeyCodePage(), 0, reinterpret_cast<const char*>(x.Text), x.Length, wa.Data(),
                                   static_cast<int>(Room));
    if (na <= 0) vxRaiseLastOSError(action, vxec::OSError);
  }
  if (y.Length > 0) {
    nb = vxos::MultiByteToWideChar(e.GetKeyCodePage(), 0, reinterpret_cast<const char*>(y.Text), y.Length, wb.Data(),
                                   static_cast<int>(Room));
    if (nb <= 0) vxRaiseLastOSError(action, vxec::OSError);
  }
  int32_t l = PartialLength(length, na, nb, MaxChars(e));
  if (l < 0) l = 0;
  na = std::min<int>(na, l);
  nb = std::min<int>(nb, l);
  return FromCompareString(vxos::CompareStringW(e.GetLocaleId(), e.GetCompareFlags(), wa.Data(), na, wb.Data(), nb),
                           "CompareStringW");
}
int8_t PartialCmpShortMBCS(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  return PartialCmpTextMBCS<ShortText, 256>(e, a, b, length, "ShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar");
}
int8_t PartialCmpNullMBCS(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  return PartialCmpTextMBCS<NullText, 65536>(e, a, b, length, "NullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar");
}
int8_t DescendPartialCmpShortMBCS(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  return static_cast<int8_t>(-PartialCmpTextMBCS<ShortText, 256>(
      e, a, b, length, "DescendShortAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"));
}
int8_t DescendPartialCmpNullMBCS(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  return static_cast<int8_t>(-PartialCmpTextMBCS<NullText, 65536>(
      e, a, b, length, "DescendNullAnsiStrPartialCompareKeyMBCS/MultiByteToWideChar"));
}

// ---- wide strings -------------------------------------------------------------------------------
int8_t CompareWide(const E& e, const uint8_t* a, int32_t na, const uint8_t* b, int32_t nb) {
  TvxWideValue x(a, na), y(b, nb);
  return FromCompareString(
      vxos::CompareStringW(e.GetLocaleId(), e.GetCompareFlags(), x.Data(), x.Units(), y.Data(), y.Units()),
      "CompareStringW");
}
// Key fields of up to this many units are compared from copies on the stack.
constexpr int32_t kShortWideUnits = 64;
// Copies the units of a key value up to its terminating zero (at most
// `max`) into aligned storage (room for `max` units and four more);
// answers their count. Four units at a time while four are left, each
// group tested for a zero unit at once (the lowest flagged unit is the
// first zero one; on a little-endian host, where the bytes are the units).
int32_t CopyWideUnits(const uint8_t* s, int32_t max, char16_t* out) {
  int32_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; n + 4 <= max; n += 4) {
      uint64_t v;
      std::memcpy(&v, s + 2 * n, 8);
      std::memcpy(out + n, &v, 8);
      const uint64_t zero = (v - 0x0001000100010001ull) & ~v & 0x8000800080008000ull;
      if (zero != 0) return n + static_cast<int32_t>(__builtin_ctzll(zero) / 16);
    }
  }
  for (; n < max; ++n) {
    const char16_t u = Load<char16_t>(s + 2 * n);
    if (u == 0) break;
    out[n] = u;
  }
  return n;
}
int8_t CmpWideString(const E& e, const uint8_t* a, const uint8_t* b) {
  const int32_t max = e.GetKeyFieldLength() / 2;
  const vxos::TCompareLocale& locale = e.GetWideCompareLocale();
  // The usual pair of keys is told apart at the first unit they differ in,
  // read where the keys lie; the others are copied and compared whole.
  if (locale.Weights != nullptr)
    if (const int decided = vxos::DecideWideUnits(locale, a, b, max)) return static_cast<int8_t>(decided - 2);
  if (max > kShortWideUnits) return CompareWide(e, a, BoundedWideLength(a, max), b, BoundedWideLength(b, max));
  char16_t x[kShortWideUnits + 4], y[kShortWideUnits + 4];
  const int32_t na = CopyWideUnits(a, max, x), nb = CopyWideUnits(b, max, y);
  // The same units are the same text under every locale and flag.
  if (na == nb && std::memcmp(x, y, static_cast<size_t>(na) * 2) == 0) return 0;
  const std::u16string_view va(x, static_cast<size_t>(na)), vb(y, static_cast<size_t>(nb));
  return FromCompareString(locale.Locale != nullptr
                               ? vxos::CompareStringW(locale, va, vb)
                               : vxos::CompareStringW(e.GetLocaleId(), e.GetCompareFlags(), va, vb),
                           "CompareStringW");
}
// Both cut to at most L characters, L capped at key field length / 2 - 1.
// The two special lengths stand for a value's own length here as well.
int8_t PartialCmpWideString(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  int32_t max = e.GetKeyFieldLength() / 2;
  int32_t na = BoundedWideLength(a, max), nb = BoundedWideLength(b, max);
  int32_t l = PartialLength(length, na, nb, max - 1);
  if (l < 0) l = 0;
  return CompareWide(e, a, std::min(na, l), b, std::min(nb, l));
}

// ---- direction --------------------------------------------------------------------------------
template <TvxKeyFieldCompare F>
int8_t Descend(const E& e, const uint8_t* a, const uint8_t* b) {
  return static_cast<int8_t>(-F(e, a, b));
}
template <TvxKeyFieldPartialCompare F>
int8_t DescendPartial(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  return static_cast<int8_t>(-F(e, a, b, length));
}

struct TvxCompareChoice {
  TvxKeyFieldCompare Compare;
  TvxKeyFieldPartialCompare Partial;
};

template <TvxKeyFieldCompare F, TvxKeyFieldPartialCompare P = nullptr>
TvxCompareChoice Choose(bool ascending) {
  if (ascending) return {F, P};
  if constexpr (P != nullptr)
    return {&Descend<F>, &DescendPartial<P>};
  else
    return {&Descend<F>, nullptr};
}

// ---- build routines -------------------------------------------------------------------------------
void BuildCopy(const E& e, const uint8_t* field, uint8_t* key) {
  std::memcpy(key, field, static_cast<std::size_t>(e.GetBuildLength()));
}
void BuildCopyNull(const E& e, const uint8_t* field, uint8_t* key) {
  int32_t n = e.GetBuildLength();
  if (n <= 0) return;
  std::memcpy(key, field, static_cast<std::size_t>(n));
  key[n - 1] = 0;
}
void BuildCopyWide(const E& e, const uint8_t* field, uint8_t* key) {
  int32_t n = e.GetBuildLength() & ~1;
  if (n < 2) return;
  std::memcpy(key, field, static_cast<std::size_t>(n));
  key[n - 2] = 0;
  key[n - 1] = 0;
}
void BuildCopyShort(const E& e, const uint8_t* field, uint8_t* key) {
  int32_t n = std::min<int32_t>(field[0], e.GetBuildLength() - 1);
  if (n < 0) n = 0;
  key[0] = static_cast<uint8_t>(n);
  std::memcpy(key + 1, field + 1, static_cast<std::size_t>(n));
}

// Text of `length` bytes in `fromCodePage` to UTF-16 (at most `room` units),
// cut to `chars` units, then to `toCodePage` into at most `target` bytes.
// A text whose converted form does not fit is cut at a whole character.
// Answers the bytes written.
int32_t ConvertText(const uint8_t* text, int32_t length, uint16_t fromCodePage, int32_t room, int32_t chars,
                    uint16_t toCodePage, uint8_t* out, int32_t target, const std::string& action) {
  if (length <= 0 || chars <= 0 || target <= 0) return 0;
  // 8-bit text never has more UTF-16 units than bytes.
  TvxScratch<char16_t, 256> wide(static_cast<std::size_t>(length), true);
  int n = vxos::MultiByteToWideChar(fromCodePage, 0, reinterpret_cast<const char*>(text), length, wide.Data(), length);
  if (n <= 0) vxRaiseLastOSError(action + "/MultiByteToWideChar", vxec::OSError);
  n = std::min(n, room);
  int32_t units = WholeUnits(wide.Data(), std::min<int32_t>(n, chars));
  while (units > 0) {
    int w = vxos::WideCharToMultiByte(toCodePage, 0, wide.Data(), units, reinterpret_cast<char*>(out), target);
    if (w > 0) return w;
    if (vxos::GetLastError() != vxos::ERROR_INSUFFICIENT_BUFFER) vxRaiseLastOSError(action + "/WideCharToMultiByte", vxec::OSError);
    units = WholeUnits(wide.Data(), units - 1);
  }
  return 0;
}

void BuildShortConvert(const E& e, const uint8_t* field, uint8_t* key, uint16_t to, const char* action) {
  int32_t length = std::min<int32_t>(field[0], e.GetFieldLength() - 1);
  int32_t target = std::min(e.GetKeyFieldLength() - 1, 255);
  int32_t n = ConvertText(field + 1, length, e.GetFieldCodePage(), 256, e.GetKeyChars(), to, key + 1, target, action);
  key[0] = static_cast<uint8_t>(n);
}
void BuildNullConvert(const E& e, const uint8_t* field, uint8_t* key, uint16_t to, const char* action) {
  int32_t length = BoundedLength(field, e.GetFieldLength());
  ConvertText(field, length, e.GetFieldCodePage(), 65536, e.GetKeyChars(), to, key, e.GetKeyFieldLength() - 1, action);
}
void BuildShortConvertKey(const E& e, const uint8_t* field, uint8_t* key) {
  BuildShortConvert(e, field, key, e.GetKeyCodePage(), "ShortStrBuildKeyConvert");
}
void BuildNullConvertKey(const E& e, const uint8_t* field, uint8_t* key) {
  BuildNullConvert(e, field, key, e.GetKeyCodePage(), "NullStrBuildKeyConvert");
}
void BuildShortTruncate(const E& e, const uint8_t* field, uint8_t* key) {
  BuildShortConvert(e, field, key, e.GetFieldCodePage(), "ShortStrBuildKeyTruncate");
}
void BuildNullTruncate(const E& e, const uint8_t* field, uint8_t* key) {
  BuildNullConvert(e, field, key, e.GetFieldCodePage(), "NullStrBuildKeyTruncate");
}

// ---- "NumbersOnly" builds --------------------------------------------------------------------------
bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }

void BuildDigitsNull(const E& e, const uint8_t* field, uint8_t* key) {
  int32_t max = e.GetBuildLength() - 1, n = 0;
  int32_t length = BoundedLength(field, e.GetFieldLength());
  for (int32_t i = 0; i < length && n < max; ++i)
    if (IsDigit(field[i])) key[n++] = field[i];
  if (n >= 0 && max >= 0) key[n] = 0;
}
void BuildDigitsShort(const E& e, const uint8_t* field, uint8_t* key) {
  int32_t build = e.GetBuildLength();
  if (build <= 0) return;
  std::memset(key, 0, static_cast<std::size_t>(build));
  int32_t max = build - 1, n = 0;
  int32_t length = std::min<int32_t>(field[0], e.GetFieldLength() - 1);
  for (int32_t i = 0; i < length && n < max; ++i)
    if (IsDigit(field[1 + i])) key[1 + n++] = field[1 + i];
  key[0] = static_cast<uint8_t>(n);
}
void BuildDigitsWide(const E& e, const uint8_t* field, uint8_t* key) {
  int32_t max = e.GetBuildLength() / 2 - 1, n = 0;
  if (max < 0) return;
  int32_t length = BoundedWideLength(field, e.GetFieldLength() / 2);
  for (int32_t i = 0; i < length && n < max; ++i) {
    char16_t c = Load<char16_t>(field + 2 * i);
    if (IsDigit(c)) {
      std::memcpy(key + 2 * n, &c, 2);
      ++n;
    }
  }
  key[2 * n] = 0;
  key[2 * n + 1] = 0;
}

// ---- record compares through temporary key fields ----------------------------------------------------
int8_t BuildThenCompare(const E& e, const uint8_t* a, const uint8_t* b) {
  std::size_t n = static_cast<std::size_t>(e.GetKeyFieldLength());
  TvxScratch<uint8_t, 256> ka(n, true), kb(n, true);
  e.BuildKeyField(a, ka.Data());
  e.BuildKeyField(b, kb.Data());
  return e.CompareKeys(ka.Data(), kb.Data());
}
int8_t BuildThenPartialCompare(const E& e, const uint8_t* a, const uint8_t* b, int32_t length) {
  std::size_t n = static_cast<std::size_t>(e.GetKeyFieldLength());
  TvxScratch<uint8_t, 256> ka(n, true), kb(n, true);
  e.BuildKeyField(a, ka.Data());
  e.BuildKeyField(b, kb.Data());
  return e.PartialCompareKeys(ka.Data(), kb.Data(), length);
}

void ToVariant(const E& e, const uint8_t* key, TvxVariant& value) {
  vxFieldToVariant(e.GetFieldType(), e.GetKeyCodePage(), e.GetKeyFieldLength(), key, 0, value);
}

bool IsMBCS(uint16_t codePage) {
  if (codePage == 0) return false;
  vxos::CPINFO info;
  if (!vxos::GetCPInfo(codePage, info)) vxRaiseLastOSError("GetCPInfo", vxec::OSError);
  return info.MaxCharSize > 1;
}

}  // namespace

// ---- registry ---------------------------------------------------------------------------------------------
void TvxCompositeKeyFieldEngine::ckfeRegister(std::string_view name, const TvxKeyFieldEngineClass* cls) {
  TvxRegistryGuard guard;
  bool created = !gRegistry;
  if (created) gRegistry = std::make_unique<TvxKeyFieldEngineRegistry>();
  try {
    gRegistry->Add(name, cls->Info, cls);
  } catch (...) {
    if (created) gRegistry.reset();
    throw;
  }
}

void TvxCompositeKeyFieldEngine::ckfeUnregister(const TvxClassInfo& cls) {
  TvxRegistryGuard guard;
  if (!gRegistry) return;
  for (int i = gRegistry->Count() - 1; i >= 0; --i) {
    if (i >= gRegistry->Count()) continue;
    const TvxClassInfo* c = gRegistry->Item(i).Class;
    if (c->InheritsFrom(cls)) gRegistry->RemoveClass(c);
  }
  if (gRegistry->Count() == 0) gRegistry.reset();
}

const TvxKeyFieldEngineClass* TvxCompositeKeyFieldEngine::FindEngineClass(std::string_view name) {
  TvxRegistryGuard guard;
  if (!gRegistry) return nullptr;
  const auto* entry = gRegistry->Find(name);
  return entry ? entry->Create : nullptr;
}

const TvxKeyFieldEngineClass* TvxCompositeKeyFieldEngine::ckfeLookup(TvxKeyFieldDescriptor* keyField) {
  const std::string& name = keyField->GetKeyFieldEngine();
  const TvxKeyFieldEngineClass* cls = FindEngineClass(name);
  if (!cls)
    throw EvxCompositeKeyFieldEngineException::CreateCodeFmt(vxec::UnknownEngine,
                                                             "CompositeKeyFieldEngine \"%s\" is not registered",
                                                             name.c_str());
  return cls;
}

TvxCompositeKeyFieldEngine* TvxCompositeKeyFieldEngine::CreateFor(TvxKeyFieldDescriptor* keyField) {
  return ckfeLookup(keyField)->Create(keyField);
}

void TvxCompositeKeyFieldEngine::CheckKeyFieldFor(TvxKeyFieldDescriptor* keyField) {
  ckfeLookup(keyField)->CheckKeyField(keyField);
}

// ---- construction -------------------------------------------------------------------------------------------
TvxCompositeKeyFieldEngine::TvxCompositeKeyFieldEngine(TvxKeyFieldDescriptor* keyField) {
  // 1. The record field and the lengths.
  TvxFieldDescriptor* field = keyField->GetField();
  if (!field)
    throw EvxCompositeKeyFieldEngineException::CreateCodeFmt(9999, "Invalid field number: %d",
                                                             static_cast<int>(keyField->GetFieldNumber()));
  fieldType_ = field->GetFieldType();
  decimals_ = field->GetDecimals();
  fieldLength_ = field->GetLength();
  fieldOffset_ = field->GetOffset();
  fieldNumber_ = field->GetNumber();
  keyChars_ = keyField->GetKeyCharLength();
  keyFieldLength_ = keyField->GetKeyFieldLength();
  bool isString = fieldType_ == vxtShortString || fieldType_ == vxtNullString || fieldType_ == vxtWideString;
  units_ = isString ? keyChars_ : field->GetUnits();
  buildLength_ = std::min(keyFieldLength_, fieldLength_);
  ascending_ = keyField->GetAscending();

  // 2. Nulls.
  switch (keyField->GetNullBehaviour()) {
    case nbBottom: nullsLast_ = true; break;
    case nbAsAscend: nullsLast_ = !ascending_; break;
    case nbFilterNull: skipNulls_ = true; break;
    case nbFilterNonNull: skipNonNulls_ = true; break;
    case nbTop: break;
  }

  // 3. Locale, compare flags and code pages.
  localeDescriptor_ = keyField->GetLocaleDescriptor();
  localeId_ = localeDescriptor_ ? localeDescriptor_->GetLocale() : 0;
  bool isText = keyField->InheritsFrom(TvxTextKeyFieldDescriptor::ClassInfo());
  if (isText && static_cast<TvxTextKeyFieldDescriptor*>(keyField)->GetIgnoreCase()) compareFlags_ |= vxos::NORM_IGNORECASE;
  if (localeDescriptor_) compareFlags_ |= localeDescriptor_->GetCompareFlags();
  fieldCodePage_ = field->GetStorageCodePage();
  keyCodePage_ = localeDescriptor_ ? localeDescriptor_->GetLocaleCodePage() : 0;
  conversion_ = fieldCodePage_ != 0 && keyCodePage_ != 0 && fieldCodePage_ != keyCodePage_;
  fieldCodePageMBCS_ = IsMBCS(fieldCodePage_);
  keyCodePageMBCS_ = IsMBCS(keyCodePage_);

  // 4. Truncation.
  truncation_ = isString && keyChars_ < field->GetUnits();

  // 5.-8. The routines.
  ckfeChooseCompare(isText);
  ckfeChooseBuild();
  ckfeChooseRecordCompare();
  keyFieldToVariant_ = &ToVariant;
}

void TvxCompositeKeyFieldEngine::ckfeChooseCompare(bool isTextKeyField) {
  const bool asc = ascending_;
  const bool locale = localeId_ != 0;
  const bool ignoreCase = (compareFlags_ & vxos::NORM_IGNORECASE) != 0;
  TvxCompareChoice c{nullptr, nullptr};
  switch (fieldType_) {
    case vxtBoolean: c = Choose<CmpBoolean>(asc); break;
    case vxtChar:
      c = locale ? Choose<CmpCharLocale>(asc) : ignoreCase ? Choose<CmpCharIC>(asc) : Choose<CmpUInt8>(asc);
      break;
    case vxtWideChar: c = Choose<CmpWideChar>(asc); break;
    case vxtByte: c = Choose<CmpUInt8>(asc); break;
    case vxtWord16: c = Choose<CmpNumber<uint16_t>>(asc); break;
    case vxtWord32:
    case vxtAutoInc:
    case vxtRecRev: c = Choose<CmpNumber<uint32_t>>(asc); break;
    case vxtInt8: c = Choose<CmpNumber<int8_t>>(asc); break;
    case vxtInt16: c = Choose<CmpNumber<int16_t>>(asc); break;
    case vxtInt32:
    case vxtDate:
    case vxtTime: c = Choose<CmpNumber<int32_t>>(asc); break;
    case vxtInt64:
    case vxtCurrency:
    case vxtBCD: c = Choose<CmpNumber<int64_t>>(asc); break;
    case vxtSingle: c = Choose<CmpNumber<float>>(asc); break;
    case vxtDouble:
    case vxtDateTime:
    case vxtInterval: c = Choose<CmpNumber<double>>(asc); break;
    case vxtExtended: c = Choose<CmpExtended>(asc); break;
    case vxtByteArray: c = Choose<CmpBytes, PartialCmpBytes>(asc); break;
    case vxtShortString:
      if (locale)
        c = Choose<CmpText<TextRule::Locale, ShortText>, PartialCmpText<TextRule::Locale, ShortText>>(asc);
      else if (ignoreCase)
        c = Choose<CmpText<TextRule::IgnoreCase, ShortText>, PartialCmpText<TextRule::IgnoreCase, ShortText>>(asc);
      else
        c = Choose<CmpText<TextRule::Bytes, ShortText>, PartialCmpText<TextRule::Bytes, ShortText>>(asc);
      if (locale && keyCodePageMBCS_) c.Partial = asc ? &PartialCmpShortMBCS : &DescendPartialCmpShortMBCS;
      break;
    case vxtNullString:
      if (locale)
        c = Choose<CmpText<TextRule::Locale, NullText>, PartialCmpText<TextRule::Locale, NullText>>(asc);
      else if (ignoreCase)
        c = Choose<CmpText<TextRule::IgnoreCase, NullText>, PartialCmpText<TextRule::IgnoreCase, NullText>>(asc);
      else
        c = Choose<CmpText<TextRule::Bytes, NullText>, PartialCmpText<TextRule::Bytes, NullText>>(asc);
      if (locale && keyCodePageMBCS_) c.Partial = asc ? &PartialCmpNullMBCS : &DescendPartialCmpNullMBCS;
      break;
    case vxtWideString: c = Choose<CmpWideString, PartialCmpWideString>(asc); break;
    case vxtGuid: c = isTextKeyField ? Choose<CmpGuidText>(asc) : Choose<CmpBytes>(asc); break;
    case vxtFmtBCD: c = Choose<CmpFmtBcd>(asc); break;
    default:
      throw EvxCompositeKeyFieldEngineException::CreateCode(vxec::CapabilityNotSupported);
  }
  compareKeys_ = c.Compare;
  partialCompareKeys_ = c.Partial;
  // A locale of its own is looked up once for all compares.
  if (fieldType_ == vxtWideString) (void)vxos::ResolveCompareLocale(localeId_, compareFlags_, wideLocale_);
  // Texts compared by their bytes order as their leading characters do.
  const bool byteText = (fieldType_ == vxtShortString || fieldType_ == vxtNullString) && !locale;
  byteTextChars_ = byteText ? std::max(keyFieldLength_ - 1, 0) : 0;
  // Texts the platform collates (under an unknown locale 8-bit texts
  // compare by their bytes, which their sort keys would not follow).
  const bool collated = ((fieldType_ == vxtShortString || fieldType_ == vxtNullString) && locale) ||
                        fieldType_ == vxtWideString;
  collatedText_ = collated && vxos::IsValidLocale(localeId_, 0);
}

bool TvxCompositeKeyFieldEngine::PrepareWideProbe(const uint8_t* value, vxos::TWideProbe& probe) const {
  // Only the compare CompareKeysProbed stands for, in its direction.
  const bool standard = ascending_ ? compareKeys_ == &CmpWideString : compareKeys_ == &Descend<CmpWideString>;
  return standard && vxos::PrepareWideProbe(wideLocale_, value, GetKeyFieldLength() / 2, probe);
}

int32_t TvxCompositeKeyFieldEngine::GetNullByteTextChars() const {
  // Only the compare the answer stands for, in its direction.
  constexpr TvxKeyFieldCompare bytes = &CmpText<TextRule::Bytes, NullText>;
  const bool standard = ascending_ ? compareKeys_ == bytes : compareKeys_ == &Descend<bytes>;
  return standard ? std::max(MaxChars(*this), 0) : 0;
}

uint64_t TvxCompositeKeyFieldEngine::SortKeyPrefix(const uint8_t* keyField) const {
  const uint32_t flags = vxos::LCMAP_SORTKEY | compareFlags_;
  const bool wide = fieldType_ == vxtWideString;
  // The text the compare sees (CmpText, CmpWideString); an empty one as an
  // empty zero-terminated text (a length of 0 is refused).
  int32_t units = 0;
  TextOf narrow{nullptr, 0};
  if (wide)
    units = BoundedWideLength(keyField, keyFieldLength_ / 2);
  else
    narrow = fieldType_ == vxtShortString ? ShortText(*this, keyField) : NullText(*this, keyField);
  TvxWideValue text(keyField, units);
  // `room` bytes at `key`; 0 asks for the size.
  auto map = [&](char* key, int room) {
    if (wide)
      return units > 0 ? vxos::LCMapStringW(localeId_, flags, text.Data(), units, reinterpret_cast<char16_t*>(key), room)
                       : vxos::LCMapStringW(localeId_, flags, u"", -1, reinterpret_cast<char16_t*>(key), room);
    return narrow.Length > 0
               ? vxos::LCMapStringA(localeId_, flags, reinterpret_cast<const char*>(narrow.Text), narrow.Length, key, room)
               : vxos::LCMapStringA(localeId_, flags, "", -1, key, room);
  };
  auto prefixOf = [](const char* key, int n) {
    uint64_t prefix = 0;
    for (int i = 0; i < std::min(n, 8); ++i) prefix |= uint64_t{static_cast<uint8_t>(key[i])} << (56 - 8 * i);
    return prefix;
  };
  alignas(char16_t) char small[256];
  const int n = map(small, static_cast<int>(sizeof small));
  if (n > 0) return prefixOf(small, n);
  if (vxos::GetLastError() == vxos::ERROR_INSUFFICIENT_BUFFER) {
    const int need = map(nullptr, 0);
    if (need > 0) {
      TvxScratch<char16_t, 1> large((static_cast<size_t>(need) + 1) / 2);
      char* bytes = reinterpret_cast<char*>(large.Data());
      const int m = map(bytes, need);
      if (m > 0) return prefixOf(bytes, m);
    }
  }
  vxRaiseLastOSError(wide ? "LCMapStringW" : "LCMapStringA", vxec::OSError);
}

uint64_t TvxCompositeKeyFieldEngine::ByteTextPrefix(const uint8_t* keyField) const {
  const bool fold = (compareFlags_ & vxos::NORM_IGNORECASE) != 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (fieldType_ == vxtNullString && MaxChars(*this) >= 8) {
      // Eight bytes of a null string at once (its field holds them): those
      // before its first zero byte (the lowest flagged one; a flag above it
      // may be false), their 'a'..'z' folded, the first one highest.
      uint64_t v;
      std::memcpy(&v, keyField, 8);
      constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
      if (const uint64_t zero = (v - ones) & ~v & highs) {
        const int kept = std::countr_zero(zero) / 8;
        v = kept == 0 ? 0 : v & (~uint64_t{0} >> (64 - 8 * kept));
      }
      if (fold) {
        // Per byte below 0x80: at least 'a' sets its high bit after + 0x1F,
        // past 'z' after + 0x05 (no carry into the next byte either way).
        const uint64_t low7 = v & ~highs;
        const uint64_t lower = (low7 + 0x1F * ones) & ~(low7 + 0x05 * ones) & ~v & highs;
        v ^= lower >> 2;  // 0x20 off each: its upper-case letter
      }
      return __builtin_bswap64(v);
    }
  }
  // The characters CmpText compares (ShortText, NullText), folded as it folds them.
  const TextOf t = fieldType_ == vxtShortString ? ShortText(*this, keyField) : NullText(*this, keyField);
  uint64_t prefix = 0;
  const int32_t n = std::min<int32_t>(t.Length, 8);
  for (int32_t i = 0; i < n; ++i)
    prefix |= uint64_t{fold ? UpperAscii(t.Text[i]) : t.Text[i]} << (56 - 8 * i);
  return prefix;
}

void TvxCompositeKeyFieldEngine::ckfeChooseBuild() {
  switch (fieldType_) {
    case vxtShortString:
    case vxtNullString: {
      const bool shortString = fieldType_ == vxtShortString;
      buildKeyField_ = shortString ? &BuildCopyShort : &BuildCopyNull;
      if (conversion_) {
        buildKeyField_ = shortString ? &BuildShortConvertKey : &BuildNullConvertKey;
        exactValue_ = false;
      } else if (truncation_) {
        if (fieldCodePageMBCS_)
          buildKeyField_ = shortString ? &BuildShortTruncate : &BuildNullTruncate;
        else
          buildLength_ = keyChars_ + 1;
        exactValue_ = false;
      }
      break;
    }
    case vxtWideString:
      buildKeyField_ = &BuildCopyWide;
      if (truncation_) {
        buildLength_ = keyChars_ * 2 + 2;
        exactValue_ = false;
      }
      break;
    default:
      buildKeyField_ = &BuildCopy;
      break;
  }
  // The copies write their build length (BuildCopyWide an even number of
  // bytes); every other build leaves bytes past its value as they were.
  buildFills_ = buildLength_ == keyFieldLength_ &&
                (buildKeyField_ == &BuildCopy || buildKeyField_ == &BuildCopyNull ||
                 (buildKeyField_ == &BuildCopyWide && keyFieldLength_ % 2 == 0));
}

void TvxCompositeKeyFieldEngine::ckfeChooseRecordCompare() {
  if (exactValue_ && keyFieldLength_ == fieldLength_) {
    compareRecordFields_ = compareKeys_;
    partialCompareRecordFields_ = partialCompareKeys_;
  } else {
    compareRecordFields_ = &BuildThenCompare;
    partialCompareRecordFields_ = partialCompareKeys_ ? &BuildThenPartialCompare : nullptr;
  }
}

void TvxCompositeKeyFieldEngine::ckfeSetBuildKeyField(TvxKeyFieldBuild build) {
  buildKeyField_ = build;
  buildFills_ = false;
  exactValue_ = false;
  // Record fields no longer equal their keys: compare built values.
  ckfeChooseRecordCompare();
}

bool TvxCompositeKeyFieldEngine::pGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxFieldTypeInfo) {
    *obj = static_cast<IvxFieldTypeInfo*>(this);
    return true;
  }
  return TvxPersistent::pGetInterface(iid, obj);
}

// ---- "NumbersOnly" ------------------------------------------------------------------------------------------------
TvxNumbersOnlyCKFE::TvxNumbersOnlyCKFE(TvxKeyFieldDescriptor* keyField) : TvxCompositeKeyFieldEngine(keyField) {
  switch (GetFieldType()) {
    case vxtNullString: ckfeSetBuildKeyField(&BuildDigitsNull); break;
    case vxtShortString: ckfeSetBuildKeyField(&BuildDigitsShort); break;
    case vxtWideString: ckfeSetBuildKeyField(&BuildDigitsWide); break;
    default: break;
  }
  ckfeSetExactValue(false);
}

// ---- unit ----------------------------------------------------------------------------------------------------------
void vxsdKeyFieldEngineBaseStartup() {
  if (!gRegistryLock) gRegistryLock = new TvxPadlock();
  TvxCompositeKeyFieldEngine::RegisterEngine<TvxCompositeKeyFieldEngine>("");
  TvxCompositeKeyFieldEngine::RegisterEngine<TvxNumbersOnlyCKFE>("NumbersOnly");
}

void vxsdKeyFieldEngineBaseShutdown() {
  TvxCompositeKeyFieldEngine::UnregisterEngine<TvxNumbersOnlyCKFE>();
  TvxCompositeKeyFieldEngine::UnregisterEngine<TvxCompositeKeyFieldEngine>();
  {
    TvxRegistryGuard guard;
    gRegistry.reset();
  }
  delete gRegistryLock;
  gRegistryLock = nullptr;
}
