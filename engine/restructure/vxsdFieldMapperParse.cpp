// Converter classes of text into values (short, null-terminated and wide
// strings into the 22 non-text targets) and of byte arrays.
//
// Numbers are read without regard to the locale ("." is the decimal point,
// "$", "x" and "0x" introduce hexadecimal digits); dates and times in the
// source field's locale; BCD text with the process's decimal separator.
#include <algorithm>
#include <charconv>
#include <cfloat>
#include <climits>

#include "vxosNls.h"
#include "vxsdFieldMapperImpl.h"

using namespace vxfm;

namespace {

enum class Kind { Short, Null, Wide };

const char* KindClass(Kind k) {
  return k == Kind::Short ? "TvxShortStringMapper" : k == Kind::Null ? "TvxNullStringMapper" : "TvxWideStringMapper";
}

bool InsufficientBuffer() { return vxos::GetLastError() == vxos::ERROR_INSUFFICIENT_BUFFER; }

// ---- Reading rules ------------------------------------------------------------------
struct IntRead {
  bool ok = false;
  bool overflow = false;  // the digits exceed the range; value is the sign's bound
  int64_t value = 0;      // on other errors: the digits read before the offending character
};

IntRead ReadInteger(std::string_view t, bool is64) {
  IntRead r;
  size_t i = 0, n = t.size();
  while (i < n && t[i] == ' ') ++i;
  bool neg = false;
  if (i < n && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  bool hex = false;
  if (i < n && (t[i] == '$' || t[i] == 'x' || t[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  uint64_t limit = hex ? (is64 ? UINT64_MAX : 0xFFFFFFFFull)
                       : (is64 ? (neg ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull)
                               : (neg ? 0x80000000ull : 0x7FFFFFFFull));
  uint64_t mag = 0;
  size_t first = i;
  for (; i < n; ++i) {
    char c = t[i];
    int d = c >= '0' && c <= '9' ? c - '0'
            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
    if (d < 0) break;
    unsigned base = hex ? 16 : 10;
    if (mag > (limit - static_cast<uint64_t>(d)) / base) {
      r.overflow = true;
      int64_t lo = is64 ? INT64_MIN : INT32_MIN, hi = is64 ? INT64_MAX : INT32_MAX;
      r.value = neg ? lo : hi;
      return r;
    }
    mag = mag * base + static_cast<uint64_t>(d);
  }
  if (i == first || i < n) {
    r.value = static_cast<int64_t>(mag & 0x7FFFFFFFFFFFFFFFull);
    return r;
  }
  r.ok = true;
  if (hex) {
    int64_t v = is64 ? static_cast<int64_t>(mag) : static_cast<int32_t>(static_cast<uint32_t>(mag));
    r.value = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : v;
  } else {
    r.value = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  }
  return r;
}

// Floating text; on an error `value` holds the mantissa digits as a whole number.
bool ReadFloat(std::string_view t, long double& value) {
  size_t i = 0, n = t.size();
  while (i < n && t[i] == ' ') ++i;
  std::string norm;
  std::string digits;
  if (i < n && (t[i] == '-' || t[i] == '+')) norm += t[i++];
  size_t mant = 0;
  while (i < n && t[i] >= '0' && t[i] <= '9') {
    norm += t[i];
    digits += t[i++];
    ++mant;
  }
  if (i < n && t[i] == '.') {
    norm += t[i++];
    while (i < n && t[i] >= '0' && t[i] <= '9') {
      norm += t[i];
      digits += t[i++];
      ++mant;
    }
  }
  bool ok = mant > 0;
  if (ok && i < n && (t[i] == 'e' || t[i] == 'E')) {
    norm += 'e';
    ++i;
    if (i < n && (t[i] == '-' || t[i] == '+')) norm += t[i++];
    size_t e = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9') {
      norm += t[i++];
      ++e;
    }
    ok = e > 0;
  }
  if (!ok || i < n) {
    long double v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    value = v;
    return false;
  }
  const char* b = norm.data();
  if (*b == '+') ++b;
  auto res = std::from_chars(b, norm.data() + norm.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large: infinity with the sign; too small: zero.
    bool neg = norm[0] == '-';
    bool big = norm.find('e') == std::string::npos || norm.find("e-") == std::string::npos;
    value = big ? (neg ? -HUGE_VALL : HUGE_VALL) : (neg ? -0.0L : 0.0L);
  }
  return true;
}

bool EqualIC(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}
bool IsTrueWord(std::string_view t) {
  return t == "1" || EqualIC(t, "Y") || EqualIC(t, "Yes") || EqualIC(t, "T") || EqualIC(t, "True");
}
bool IsFalseWord(std::string_view t) {
  return t == "0" || EqualIC(t, "N") || EqualIC(t, "No") || EqualIC(t, "F") || EqualIC(t, "False");
}

// ---- The text to read ---------------------------------------------------------------
// 8-bit sources: as stored, or through UTF-16 into the system's ANSI code
// page when the object says so; wide sources always into that code page,
// at most 255 bytes (more raises the OS error).
template <Kind K>
std::string_view TextOf(const TvxFieldMapperFacts& f, const void* s, const char* routine) {
  thread_local std::string bytes;
  thread_local std::u16string units;
  if constexpr (K == Kind::Wide) {
    WideSource(f.SourceLength, s, units);
    units.push_back(0);
    bytes.resize(256);
    int n = vxos::WideCharToMultiByte(0, 0, units.data(), static_cast<int>(units.size()), bytes.data(), 256);
    if (n <= 0) RaiseCall(KindClass(K), routine, "WidecharToMultiByte");
    return std::string_view(bytes.data(), static_cast<size_t>(n - 1));
  } else {
    std::string_view text = AnsiSource(K == Kind::Short ? vxtShortString : vxtNullString, f.SourceLength, s);
    if (!f.Recode || text.empty()) return text;
    units.resize(255);
    std::string in(text);
    int len = static_cast<int>(in.size()) + (K == Kind::Null ? 1 : 0);  // with its terminator
    int n = vxos::MultiByteToWideChar(f.SourceCodePage, 0, in.c_str(), len, units.data(), 255);
    if (n <= 0) RaiseCall(KindClass(K), routine, "MultiByteToWideChar");
    bytes.resize(256);
    int m = vxos::WideCharToMultiByte(0, 0, units.data(), n, bytes.data(), 256);
    if (m <= 0) RaiseCall(KindClass(K), routine, "WidecharToMultiByte");
    if (K == Kind::Null && m > 0 && bytes[static_cast<size_t>(m - 1)] == 0) --m;
    return std::string_view(bytes.data(), static_cast<size_t>(m));
  }
}

template <TvxFieldType T>
struct Range;
#define VX_RANGE(T, C, Lo, Hi)                                \
  template <>                                                 \
  struct Range<T> {                                           \
    using Type = C;                                           \
    [[maybe_unused]] static constexpr int64_t Min = Lo, Max = Hi; \
  };
VX_RANGE(vxtByte, uint8_t, 0, 255)
VX_RANGE(vxtInt8, int8_t, -128, 127)
VX_RANGE(vxtInt16, int16_t, -32768, 32767)
VX_RANGE(vxtWord16, uint16_t, 0, 65535)
VX_RANGE(vxtInt32, int32_t, INT32_MIN, INT32_MAX)
VX_RANGE(vxtInt64, int64_t, INT64_MIN, INT64_MAX)
VX_RANGE(vxtWord32, uint32_t, 0, 4294967295LL)
VX_RANGE(vxtAutoInc, uint32_t, 0, 4294967295LL)
VX_RANGE(vxtRecRev, uint32_t, 0, 4294967295LL)
#undef VX_RANGE

// Text into a value of target T (every target but byte arrays, GUIDs and
// characters).
template <TvxFieldType T, bool Check>
int32_t Apply(const TvxFieldMapperFacts& f, std::string_view text, void* t) {
  if constexpr (T == vxtBoolean) {
    if (IsTrueWord(text)) {
      Store<uint8_t>(t, 0xFF);
    } else {
      if (Check && !IsFalseWord(text)) return kNoFit;
      Store<uint8_t>(t, 0);
    }
    return 0;
  } else if constexpr (T == vxtByte) {
    IntRead r = ReadInteger(text, false);
    int64_t v = r.ok ? r.value : 0;  // integer or 0
    if (v < 0 || v > 255) {
      if (Check) return kNoFit;
      v = v < 0 ? 0 : 255;
    }
    Store<uint8_t>(t, static_cast<uint8_t>(v));
    return 0;
  } else if constexpr (T == vxtInt8 || T == vxtInt16 || T == vxtWord16 || T == vxtInt32 || T == vxtInt64 ||
                       T == vxtWord32 || T == vxtAutoInc || T == vxtRecRev) {
    constexpr bool wide = T == vxtInt64 || T == vxtWord32 || T == vxtAutoInc || T == vxtRecRev;
    IntRead r = ReadInteger(text, wide);
    if (Check && !r.ok) return kNoFit;
    int64_t v = r.value;
    if (v < Range<T>::Min || v > Range<T>::Max) {
      if (Check) return kNoFit;
      v = v < Range<T>::Min ? Range<T>::Min : Range<T>::Max;
    }
    Store<typename Range<T>::Type>(t, static_cast<typename Range<T>::Type>(v));
    return 0;
  } else if constexpr (T == vxtSingle || T == vxtDouble || T == vxtExtended) {
    long double v;
    bool ok = ReadFloat(text, v);
    if (Check && !ok) return kNoFit;
    constexpr long double hi = T == vxtSingle ? 3.40282346638528859812e38L
                               : T == vxtDouble ? 1.79769313486231570815e308L
                                                : LDBL_MAX;
    if (std::fabs(v) > hi) {
      if (Check) return kNoFit;
      v = v < 0 ? -hi : hi;
    }
    if constexpr (T == vxtSingle)
      Store<float>(t, static_cast<float>(v));
    else if constexpr (T == vxtDouble)
      Store<double>(t, static_cast<double>(v));
    else
      vxExtendedStore(t, v);
    return 0;
  } else if constexpr (T == vxtCurrency) {
    long double v;
    bool ok = ReadFloat(text, v);
    if (!ok) {
      if (Check) return kNoFit;
      v = 0;
    }
    long double x = static_cast<long double>(static_cast<double>(v)) * 10000.0L;
    constexpr auto lim = static_cast<long double>(INT64_MAX);
    if (x > lim || x < -lim) {
      if (Check) return kNoFit;
      Store<int64_t>(t, x > 0 ? INT64_MAX : -INT64_MAX);
      return 0;
    }
    Store<int64_t>(t, static_cast<int64_t>(std::nearbyint(x)));
    return 0;
  } else if constexpr (T == vxtBCD) {
    TvxBcd b = vxBcdZero();
    bool ok = text.empty() || vxTryStrToBcd(text, b);
    if (!ok) {
      if (Check) return kNoFit;
      b = vxBcdZero();
    }
    return StoreBcdAsBcd(b, f.TargetUnits, f.TargetDecPl, Check, t);
  } else if constexpr (T == vxtDate) {
    TvxDateTime dt;
    int32_t day = vxTryStrToDate(text, dt, f.Format) ? vxDateTimeToTimeStamp(dt).Date : 1;
    if (Check && day == 1) return kNoFit;
    Store<int32_t>(t, day);
    return 0;
  } else if constexpr (T == vxtTime) {
    TvxDateTime dt;
    bool ok = vxTryStrToTime(text, dt, f.Format);
    if (Check && (!ok || dt < 0 || dt >= 1)) return kNoFit;
    Store<int32_t>(t, ok ? vxDateTimeToTimeStamp(dt).Time : 0);
    return 0;
  } else if constexpr (T == vxtDateTime) {
    TvxDateTime dt;
    constexpr TvxDateTime kDefault = 1 - vxDateDelta;  // midnight of 1 January of year 1
    if (!vxTryStrToDateTime(text, dt, f.Format)) dt = kDefault;
    if (Check && dt == kDefault) return kNoFit;
    Store<double>(t, vxTimeStampToMSecs(vxDateTimeToTimeStamp(dt)));
    return 0;
  } else {
    return kNoFit;
  }
}

template <Kind K>
struct FromText {
  template <TvxFieldType T, bool Check>
  static int32_t Run(const void* d, const void* s, void* t) {
    static const std::string routine = RoutineName(T, Check, K == Kind::Wide);
    const auto& f = F(d);
    return Apply<T, Check>(f, TextOf<K>(f, s, routine.c_str()), t);
  }
  template <bool Check>
  static int32_t ToByteArray(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    const uint8_t* bytes;
    size_t n;
    thread_local std::u16string units;
    if constexpr (K == Kind::Wide) {
      WideSource(f.SourceLength, s, units);
      bytes = reinterpret_cast<const uint8_t*>(units.data());
      n = units.size() * 2;
    } else {
      std::string_view text = AnsiSource(K == Kind::Short ? vxtShortString : vxtNullString, f.SourceLength, s);
      bytes = reinterpret_cast<const uint8_t*>(text.data());
      n = text.size();
    }
    auto cap = static_cast<size_t>(std::max(f.TargetLength, 0));
    if (n > cap) {
      if (Check) return kNoFit;
      n = cap;
    }
    if (n) std::memmove(t, bytes, n);
    return 0;
  }
  template <bool Check>
  static int32_t ToGuid(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    std::string text;
    if constexpr (K == Kind::Wide) {
      thread_local std::u16string units;
      WideSource(f.SourceLength, s, units);
      for (char16_t u : units) text += u < 0x80 ? static_cast<char>(u) : '?';
    } else {
      text = AnsiSource(K == Kind::Short ? vxtShortString : vxtNullString, f.SourceLength, s);
    }
    TvxGuid g;
    if (!TvxGuid::TryParse(text, g)) {
      if (Check) return kNoFit;
      g = TvxGuid{};
    }
    std::memcpy(t, &g, 16);
    return 0;
  }
  static int32_t ToChar(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    uint8_t c = 0;
    if constexpr (K == Kind::Wide) {
      thread_local std::u16string units;
      WideSource(f.SourceLength, s, units);
      units.push_back(0);
      char out[256];
      int n = vxos::WideCharToMultiByte(f.TargetCodePage, 0, units.data(), static_cast<int>(units.size()), out, 256);
      if (n <= 0) RaiseCall(KindClass(K), "ToChar", "WidecharToMultiByte");
      c = static_cast<uint8_t>(out[0]);
    } else {
      std::string_view text = TextOf<K>(f, s, "ToCharConvert");
      c = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
    }
    Store<uint8_t>(t, c);
    return 0;
  }
  template <bool Check>
  static int32_t ToWideChar(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    char16_t u = 0;
    if constexpr (K == Kind::Wide) {
      thread_local std::u16string units;
      WideSource(f.SourceLength, s, units);
      if (Check && units.size() > 1) return kNoFit;
      u = units.empty() ? 0 : units[0];
    } else {
      std::string_view text = AnsiSource(K == Kind::Short ? vxtShortString : vxtNullString, f.SourceLength, s);
      if (!text.empty()) {
        char16_t buf[255];
        int n = vxos::MultiByteToWideChar(f.SourceCodePage, 0, text.data(), static_cast<int>(text.size()), buf, 255);
        if (n <= 0) RaiseCall(KindClass(K), "ToWideCharConvert", "MultiByteToWideChar");
        u = buf[0];
      }
    }
    Store<uint16_t>(t, u);
    return 0;
  }
};

template <Kind K, bool Check>
TvxFieldMapperProc TextProc(TvxFieldType t) {
  using FT = FromText<K>;
  switch (t) {
#define X(T) \
  case T: return &FT::template Run<T, Check>;
    X(vxtBoolean) X(vxtByte) X(vxtWord16) X(vxtWord32) X(vxtInt8) X(vxtInt16) X(vxtInt32) X(vxtInt64) X(vxtAutoInc)
    X(vxtRecRev) X(vxtSingle) X(vxtDouble) X(vxtExtended) X(vxtCurrency) X(vxtBCD) X(vxtDate) X(vxtTime)
    X(vxtDateTime)
#undef X
    case vxtByteArray: return &FT::template ToByteArray<Check>;
    case vxtGuid: return &FT::template ToGuid<Check>;
    case vxtChar: return &FT::ToChar;
    case vxtWideChar: return &FT::template ToWideChar<Check>;
    default: return nullptr;
  }
}

uint32_t MaxCharSize(uint16_t cp, const char* cls) {
  if (cp == 0) return 1;
  vxos::CPINFO info;
  if (!vxos::GetCPInfo(cp, info)) vxRaiseLastOSError(std::string(cls) + ".GetConverter/GetCPInfo", 0);
  return info.MaxCharSize;
}

template <class C, Kind K>
std::unique_ptr<TvxBaseFieldMapper> TextConverter(TvxFieldDescriptor* src, TvxFieldDescriptor* tgt,
                                                  const TvxFieldMapperDescriptor* d, TvxFieldMapperMethod& m) {
  m.Clear();
  TvxFieldType t = tgt->GetFieldType();
  bool best = vxIsBestFit(d);
  TvxFieldMapperProc p = best ? TextProc<K, false>(t) : TextProc<K, true>(t);
  if (!p) return nullptr;
  uint16_t scp = src->GetStorageCodePage(), tcp = tgt->GetStorageCodePage();
  bool recode = false;
  if constexpr (K == Kind::Wide) {
    MaxCharSize(tcp, KindClass(K));
  } else {
    bool multiByte = MaxCharSize(scp, KindClass(K)) > 1;
    bool isChar = t == vxtChar || t == vxtWideChar;
    recode = scp != 0 && tcp != 0 && ((isChar && scp != tcp) || (multiByte && tgt->GetLength() < src->GetLength()));
  }
  auto obj = MakeObject<C>(src, tgt, p, m, true, true);
  static_cast<C*>(obj.get())->Facts.Recode = recode;
  return obj;
}

// ---- Byte arrays ---------------------------------------------------------------------
int32_t BytesToBytes(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  std::memcpy(t, s, static_cast<size_t>(std::min(f.SourceLength, f.TargetLength)));
  return 0;
}
int32_t BytesToGuid(const void* d, const void* s, void* t) {
  std::memcpy(t, s, static_cast<size_t>(std::min(F(d).SourceLength, 16)));
  return 0;
}
int32_t BytesToAnsiCopy(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  int n = std::min(f.SourceLength, TextCapacity(f.TargetType, f.TargetLength));
  WriteAnsi(f.TargetType, t, static_cast<const char*>(s), n);
  return 0;
}
char16_t* Scratch(size_t units) {
  thread_local std::u16string buffer;
  if (buffer.size() < units) buffer.resize(units);
  return buffer.data();
}
template <bool Check>
int32_t BytesRecode(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  const auto* b = static_cast<const char*>(s);
  int cap = TextCapacity(f.TargetType, f.TargetLength);
  if (f.SourceLength <= 0 || b[0] == 0) {
    WriteAnsi(f.TargetType, t, nullptr, 0);
    return 0;
  }
  static const std::string routine = RoutineName(vxtShortString, Check);
  char16_t* w = Scratch(256);
  int n = vxos::MultiByteToWideChar(f.SourceCodePage, 0, b, f.SourceLength, w, 256);
  if (n <= 0) RaiseCall("TvxByteArrayMapper", routine.c_str(), "MultiByteToWideChar");
  thread_local std::string out;
  out.resize(static_cast<size_t>(cap) + 1);
  if (!Check && n > cap) n = cap;
  int bytes = 0;
  while (n >= 1 && cap > 0) {
    bytes = vxos::WideCharToMultiByte(f.TargetCodePage, 0, w, n, out.data(), cap);
    if (bytes > 0) break;
    if (!InsufficientBuffer()) RaiseCall("TvxByteArrayMapper", routine.c_str(), "WideCharToMultiByte");
    if (Check) {
      WriteAnsi(f.TargetType, t, nullptr, 0);
      return kNoFit;
    }
    bytes = 0;
    --n;
  }
  if (Check && bytes == 0 && n > 0) {
    WriteAnsi(f.TargetType, t, nullptr, 0);
    return kNoFit;
  }
  WriteAnsi(f.TargetType, t, out.data(), bytes);
  return 0;
}
template <bool Check>
int32_t BytesToWide(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  const auto* b = static_cast<const char*>(s);
  int cap = TextCapacity(vxtWideString, f.TargetLength);
  if (f.SourceLength <= 0 || b[0] == 0) {
    WriteWide(t, nullptr, 0);
    return 0;
  }
  char16_t* w = Scratch(65536);
  int n = vxos::MultiByteToWideChar(f.SourceCodePage, 0, b, f.SourceLength, w, 65536);
  if (n <= 0) RaiseCall("TvxByteArrayMapper", RoutineName(vxtWideString, Check).c_str(), "MultiByteToWideChar");
  if (n > cap) {
    if (Check) {
      WriteWide(t, nullptr, 0);
      return kNoFit;
    }
    n = cap;
  }
  WriteWide(t, w, n);
  return 0;
}

}  // namespace

std::unique_ptr<TvxBaseFieldMapper> TvxShortStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return TextConverter<TvxShortStringMapper, Kind::Short>(sourceField, targetField, mapperDescriptor, method);
}
std::unique_ptr<TvxBaseFieldMapper> TvxNullStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return TextConverter<TvxNullStringMapper, Kind::Null>(sourceField, targetField, mapperDescriptor, method);
}
std::unique_ptr<TvxBaseFieldMapper> TvxWideStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return TextConverter<TvxWideStringMapper, Kind::Wide>(sourceField, targetField, mapperDescriptor, method);
}

std::unique_ptr<TvxBaseFieldMapper> TvxByteArrayMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  if (sourceField->GetFieldType() != vxtByteArray) return nullptr;
  TvxFieldType t = targetField->GetFieldType();
  int32_t sl = sourceField->GetLength(), tl = targetField->GetLength();
  bool best = vxIsBestFit(mapperDescriptor);
  TvxFieldMapperProc p = nullptr;
  uint16_t scp = sourceField->GetStorageCodePage(), tcp = targetField->GetStorageCodePage();
  switch (t) {
    case vxtByteArray: p = best || tl >= sl ? &BytesToBytes : nullptr; break;
    case vxtGuid: p = best || sl >= 16 ? &BytesToGuid : nullptr; break;
    case vxtShortString:
    case vxtNullString: {
      bool multiByte = MaxCharSize(tcp, "TvxByteArrayMapper") > 1;
      bool recode = scp != 0 && tcp != 0 && (scp != tcp || (multiByte && tl < sl));
      if (recode)
        p = best ? &BytesRecode<false> : &BytesRecode<true>;
      else
        p = best || sl < tl ? &BytesToAnsiCopy : nullptr;
      break;
    }
    case vxtWideString: p = best ? &BytesToWide<false> : sl < tl / 2 ? &BytesToWide<true> : nullptr; break;
    default: return nullptr;
  }
  if (!p) return nullptr;  // a checking action into a target too small
  return MakeObject<TvxByteArrayMapper>(sourceField, targetField, p, method);
}
