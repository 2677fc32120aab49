// Shared pieces of the converter classes: facts, text targets, bounded
// source reading, BCD targets, date-time texts, the extended codec.
#include <algorithm>
#include <charconv>
#include <climits>


#include "vxllFormat.h"
#include "vxllWideStrings.h"
#include "vxosNls.h"
#include "vxsdFieldMapperImpl.h"

namespace vxfm {

uint32_t FieldLocale(TvxFieldDescriptor* field) {
  TvxLocaleDescriptor* l = field->GetLocaleDescriptor();
  return l ? l->GetLocale() : 2048u;
}

void FillFacts(TvxFieldMapperFacts& f, TvxFieldDescriptor* source, TvxFieldDescriptor* target, bool withFormat,
               bool formatFromSource) {
  f.SourceType = source->GetFieldType();
  f.TargetType = target->GetFieldType();
  f.SourceLength = source->GetLength();
  f.SourceUnits = source->GetUnits();
  f.TargetLength = target->GetLength();
  f.TargetUnits = target->GetUnits();
  f.TargetDecPl = target->GetDecimals();
  f.SourceCodePage = source->GetStorageCodePage();
  f.TargetCodePage = target->GetStorageCodePage();
  f.Trim = source->GetDecimals() == 0 && target->GetDecimals() > 0;
  if (withFormat) f.Format = vxLocaleFormatSettings(FieldLocale(formatFromSource ? source : target));
}

void WriteAnsi(TvxFieldType t, void* target, const char* text, int32_t n) {
  auto* b = static_cast<uint8_t*>(target);
  if (t == vxtShortString) {
    b[0] = static_cast<uint8_t>(n);
    if (n) std::memmove(b + 1, text, static_cast<size_t>(n));
  } else {
    if (n) std::memmove(b, text, static_cast<size_t>(n));
    b[n] = 0;
  }
}

void WriteWide(void* target, const char16_t* text, int32_t n) {
  auto* b = static_cast<uint8_t*>(target);
  if (n) std::memmove(b, text, static_cast<size_t>(n) * 2);
  b[2 * n] = 0;
  b[2 * n + 1] = 0;
}

int32_t PutText(TvxFieldType t, int32_t targetLength, void* target, std::string_view text, bool check) {
  int32_t cap = TextCapacity(t, targetLength);
  auto n = static_cast<int32_t>(text.size());
  if (n > cap) {
    if (check) return kNoFit;
    n = cap;
  }
  if (t == vxtWideString) {
    char16_t buf[128];
    std::u16string big;
    char16_t* w = buf;
    bool ascii = std::all_of(text.begin(), text.begin() + n, [](char c) { return static_cast<uint8_t>(c) < 0x80; });
    if (ascii) {
      if (n > 128) {
        big.resize(static_cast<size_t>(n));
        w = big.data();
      }
      for (int32_t i = 0; i < n; ++i) w[i] = static_cast<uint8_t>(text[static_cast<size_t>(i)]);
    } else {
      big = vxStringToWideString(text.substr(0, static_cast<size_t>(n)), 0);
      w = big.data();
      n = std::min<int32_t>(static_cast<int32_t>(big.size()), cap);
    }
    WriteWide(target, w, n);
  } else {
    WriteAnsi(t, target, text.data(), n);
  }
  return 0;
}

void PutFirstChar(bool wide, void* target, std::string_view text) {
  uint8_t c = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
  if (wide)
    Store<uint16_t>(target, c);
  else
    Store<uint8_t>(target, c);
}

std::string_view AnsiSource(TvxFieldType t, int32_t sourceLength, const void* source) {
  const auto* b = static_cast<const char*>(source);
  int32_t cap = sourceLength - 1;
  if (cap <= 0) return {};
  if (t == vxtShortString) {
    int32_t n = static_cast<uint8_t>(b[0]);
    return {b + 1, static_cast<size_t>(std::min(n, cap))};
  }
  const void* z = std::memchr(b, 0, static_cast<size_t>(cap));
  return {b, z ? static_cast<size_t>(static_cast<const char*>(z) - b) : static_cast<size_t>(cap)};
}

void WideSource(int32_t sourceLength, const void* source, std::u16string& out) {
  const auto* b = static_cast<const uint8_t*>(source);
  int32_t cap = sourceLength / 2 - 1;
  int32_t n = 0;
  while (n < cap && (b[2 * n] | b[2 * n + 1])) ++n;
  out.resize(static_cast<size_t>(n));
  if (n) std::memcpy(out.data(), b, static_cast<size_t>(n) * 2);
}

int64_t RoundUnits(int64_t c) {
  int64_t q = c / 10000, r = c % 10000;
  int64_t sign = c < 0 ? -1 : 1;
  int64_t ar = r < 0 ? -r : r;
  if (ar > 5000 || (ar == 5000 && (q & 1))) q += sign;
  return q;
}

namespace {
__int128 Pow10(int n) {
  __int128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}
// The largest count of ten-thousandths a BCD field of precision p and scale
// s can hold, also within the currency range.
int64_t BcdLimit(int32_t p, int32_t s) {
  if (s < 0) s = 0;
  if (s > 4) s = 4;
  if (p < 1) p = 1;
  __int128 m = (Pow10(p) - 1) * Pow10(4 - s);
  return m > INT64_MAX ? INT64_MAX : static_cast<int64_t>(m);
}
int32_t StoreField(const uint8_t* buf, void* target, bool check) {
  TvxBcd r;
  std::memcpy(&r, buf, sizeof r);
  int64_t c = 0;
  if (!vxBcdToCurr(r, c)) return kNoFit;  // cannot happen within the limit
  Store<int64_t>(target, c);
  return 0;
}
}  // namespace

int32_t StoreCurrencyAsBcd(__int128 c, int32_t p, int32_t s, bool check, void* target) {
  int64_t lim = BcdLimit(p, s);
  if (c > lim || c < -static_cast<__int128>(lim)) {
    if (check) return kNoFit;
    c = c > 0 ? lim : -lim;
  }
  uint8_t buf[sizeof(TvxBcd)];
  uint32_t flags = vxCurrencyToBcdField(static_cast<int64_t>(c), buf, p, s);
  if (check && flags) return kNoFit;
  return StoreField(buf, target, check);
}

int32_t StoreBcdAsBcd(const TvxBcd& b, int32_t p, int32_t s, bool check, void* target) {
  uint8_t buf[sizeof(TvxBcd)];
  uint32_t flags = vxBcdToBcdField(b, buf, p, s);
  TvxBcd r;
  std::memcpy(&r, buf, sizeof r);
  int64_t c = 0;
  bool fits = !(flags & vxBcdLossAbove) && vxBcdToCurr(r, c) && c <= BcdLimit(p, s) && c >= -BcdLimit(p, s);
  if (!fits) {
    if (check) return kNoFit;
    return StoreCurrencyAsBcd(b.Negative() ? -static_cast<__int128>(BcdLimit(p, s)) : BcdLimit(p, s), p, s, false,
                              target);
  }
  if (check && flags) return kNoFit;
  Store<int64_t>(target, c);
  return 0;
}

int32_t StoreDoubleAsBcd(double v, int32_t p, int32_t s, bool check, void* target) {
  if (s < 0) s = 0;
  if (s > 4) s = 4;
  if (v == 0) {
    Store<int64_t>(target, 0);
    return 0;
  }
  // The 15 significant digits, rounded as the general format rounds them.
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, 14);
  __int128 digits = 0;
  const char* c = buf;
  for (; c < r.ptr && *c != 'e'; ++c)
    if (*c >= '0' && *c <= '9') digits = digits * 10 + (*c - '0');
  int exp10 = 0;  // value = digits x 10^(exp10 - 14)
  if (c < r.ptr) std::from_chars(c + 1 + (c[1] == '+'), r.ptr, exp10);
  bool negative = v < 0;
  int64_t lim = BcdLimit(p, s);
  auto clamp = [&]() -> int32_t {
    if (check) return kNoFit;
    return StoreCurrencyAsBcd(negative ? -static_cast<__int128>(lim) : lim, p, s, false, target);
  };
  if (exp10 + 1 > p - s) return clamp();  // a digit above the field's highest position
  int k = exp10 - 14 + s;                  // scaled to the field's last decimal
  __int128 q = digits;
  bool below = false;
  if (k >= 0) {
    q *= Pow10(k);
  } else if (-k > 30) {
    below = digits != 0;
    q = 0;
  } else {
    __int128 d = Pow10(-k);
    below = q % d != 0;
    q /= d;
  }
  if (check && below) return kNoFit;
  __int128 count = q * Pow10(4 - s);
  if (count > lim) return clamp();
  Store<int64_t>(target, static_cast<int64_t>(negative ? -count : count));
  return 0;
}

std::string DateText(int32_t day, const TvxFormatSettings& fs) {
  if (day <= 0) throw EvxConvertError::CreateMsgFmt("'%d.%d' is not a valid timestamp", day, 0);
  return vxDateToStr(vxTimeStampToDateTime({0, day}), fs);
}

std::string TimeText(int32_t msecs, const TvxFormatSettings& fs) {
  if (msecs < 0) throw EvxConvertError::CreateMsgFmt("'%d.%d' is not a valid timestamp", vxDateDelta, msecs);
  // A time of a day or more shows its time of day.
  TvxDateTimeTimeStamp ts{msecs % vxMSecsPerDay, vxDateDelta};
  return vxTimeToStr(vxTimeStampToDateTime(ts), fs);
}

std::string DateTimeText(double value, const TvxFormatSettings& fs) {
  double dayD = std::trunc(value / vxMSecsPerDay);
  double msD = std::trunc(value - dayD * vxMSecsPerDay);
  if (!(dayD > 0) || !(msD >= 0) || dayD > INT32_MAX || msD >= vxMSecsPerDay) {
    int32_t d = std::isfinite(dayD) && std::fabs(dayD) < 2e9 ? static_cast<int32_t>(dayD) : 0;
    int32_t m = std::isfinite(msD) && std::fabs(msD) < 2e9 ? static_cast<int32_t>(msD) : 0;
    throw EvxConvertError::CreateMsgFmt("'%d.%d' is not a valid timestamp", d, m);
  }
  auto day = static_cast<int32_t>(dayD);
  auto ms = static_cast<int32_t>(msD);
  std::string text = vxDateToStr(vxTimeStampToDateTime({0, day}), fs);
  if (ms / 1000 != 0) text += ' ' + vxTimeToStr(vxTimeStampToDateTime({ms, vxDateDelta}), fs);
  return text;
}

[[noreturn]] void RaiseCall(const char* cls, const char* routine, const char* call) {
  vxRaiseLastOSError(std::string(cls) + "." + routine + "/" + call, 0);
}

std::string RoutineName(TvxFieldType target, bool check, bool shortForm) {
  static const char* const names[vxFieldTypeCount] = {
      "Boolean", "Char", "WideChar", "Byte", "Word16", "Word32", "Int8", "Int16", "Int32", "Int64", "AutoInc",
      "Single", "Double", "Extended", "Currency", "Date", "Time", "DateTime", "Interval", "Blob", "BlobMemo",
      "BlobGraphic", "ByteArray", "ShortString", "NullString", "WideString", "RecRev", "Guid", "BCD",
      "BlobWideMemo", "FmtBCD"};
  std::string n = std::string("To") + names[target < vxFieldTypeCount ? target : 0];
  if (!shortForm) n += "Convert";
  if (check) n += "Check";
  return n;
}

}  // namespace vxfm

// ---- The 10-byte extended format ---------------------------------------------
long double vxExtendedLoad(const void* bytes) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint64_t mant = vxfm::Load<uint64_t>(b);
  int exp = ((b[9] & 0x7F) << 8) | b[8];
  bool neg = (b[9] & 0x80) != 0;
  long double v;
  if (exp == 0x7FFF)
    v = (mant << 1) == 0 ? HUGE_VALL : std::nanl("");
  else if (exp == 0)
    v = std::ldexp(static_cast<long double>(mant), -16382 - 63);
  else
    v = std::ldexp(static_cast<long double>(mant), exp - 16383 - 63);
  return neg ? -v : v;
}

void vxExtendedStore(void* bytes, long double value) {
  auto* b = static_cast<uint8_t*>(bytes);
  uint64_t mant = 0;
  int exp = 0;
  bool neg = std::signbit(value);
  long double a = std::fabs(value);
  if (std::isnan(value)) {
    exp = 0x7FFF;
    mant = 0xC000000000000000ull;
  } else if (std::isinf(value)) {
    exp = 0x7FFF;
    mant = 0x8000000000000000ull;
  } else if (a != 0) {
    int e = 0;
    long double m = std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
    exp = e - 1 + 16383;
    if (exp <= 0) {
      mant = static_cast<uint64_t>(std::nearbyint(std::ldexp(a, 16382 + 63)));
      exp = 0;
    } else if (exp >= 0x7FFF) {
      exp = 0x7FFF;
      mant = 0x8000000000000000ull;
    } else {
      long double scaled = std::nearbyint(std::ldexp(m, 64));
      if (scaled >= 18446744073709551616.0L) {  // rounding carried out of the mantissa
        scaled = 9223372036854775808.0L;
        ++exp;
      }
      mant = static_cast<uint64_t>(scaled);
    }
  }
  vxfm::Store<uint64_t>(b, mant);
  b[8] = static_cast<uint8_t>(exp & 0xFF);
  b[9] = static_cast<uint8_t>(((exp >> 8) & 0x7F) | (neg ? 0x80 : 0));
}
