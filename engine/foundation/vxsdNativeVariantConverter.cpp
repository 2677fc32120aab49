// Native field values to and from Variants.
#include "vxsdNativeVariantConverter.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string_view>

#include "vxllBytes.h"
#include "vxllFiler.h"
#include "vxllUtils.h"
#include "vxosError.h"
#include "vxosNls.h"
#include "vxsdDateTimeParser.h"
#include "vxsdFmtBcd.h"

bool vxInt64VariantsAsDouble = false;

namespace {

constexpr int32_t kOSError = 11047;

// ---- little-endian access ---------------------------------------------------------

template <class T>
constexpr auto Get = &vxll::Load<T>;
template <class T>
constexpr auto Put = &vxll::Store<T>;

[[noreturn]] void TooWide2(int64_t length, int64_t room) {
  throw EvxBaseException::CreateMsgFmt("Source string data is too wide (%lld) for the target field (%lld)",
                                       static_cast<long long>(length), static_cast<long long>(room));
}

[[noreturn]] void TooWide1(int64_t room) {
  throw EvxBaseException::CreateMsgFmt("Source string data is too wide for the target field (%lld)",
                                       static_cast<long long>(room));
}

[[noreturn]] void OutOfRange(int64_t value) {
  throw EvxBaseException::CreateMsgFmt("Value out of range for the target column type: %lld",
                                       static_cast<long long>(value));
}

[[noreturn]] void InvalidChar() {
  throw EvxBaseException::CreateMsg("Invalid char format (length must be exactly 1)");
}

uint32_t EngineDefaultCodePage() { return vxDefaultCodePage; }

// Does code page `cp` (a real one: CP_ACP and the other stand-ins answer
// false) read and write each 7-bit byte as the character of the same code?
// Then 7-bit text passes through it unchanged, as a conversion would give
// it. Code pages whose bytes shift states never do. Each thread keeps its
// last answer.
bool CodePageKeepsSevenBit(uint32_t cp) {
  if (cp <= vxos::CP_THREAD_ACP || cp == vxos::CP_UTF7 || (cp >= 50220 && cp <= 50229)) return false;
  thread_local uint32_t lastCp = 0;
  thread_local bool lastAnswer = false;
  if (cp == lastCp) return lastAnswer;
  char bytes[128];
  for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(i);
  char16_t wide[256];
  char back[256];
  bool same = vxos::MultiByteToWideChar(cp, 0, bytes, 128, wide, 256) == 128;
  for (int i = 0; same && i < 128; ++i) same = wide[i] == static_cast<char16_t>(i);
  same = same && vxos::WideCharToMultiByte(cp, 0, wide, 128, back, 256, nullptr, nullptr) == 128 &&
         std::memcmp(bytes, back, 128) == 0;
  lastCp = cp;
  lastAnswer = same;
  return same;
}

bool SystemCodePageKeepsSevenBit();

// CodePageKeepsSevenBit for any code page, CP_ACP through the system's.
bool KeepsSevenBit(uint32_t cp) { return cp == vxos::CP_ACP ? SystemCodePageKeepsSevenBit() : CodePageKeepsSevenBit(cp); }

// Whether `n` bytes at `s` are all 7-bit.
bool SevenBitBytes(const char* s, std::size_t n) {
  uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    high |= word;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// Whether `n` code units at `s` are all below 0x80.
bool SevenBitUnits(const char16_t* s, std::size_t n) {
  char16_t high = 0;
  for (std::size_t i = 0; i < n; ++i) high |= s[i];
  return (high & 0xFF80) == 0;
}

// 8-bit text of `len` bytes to UTF-16; a failing call raises the OS error
// with `action` + "/1" (measure) or "/2" (convert), or `action` alone when
// `numbered` is false. 7-bit text of a code page that keeps it is widened
// as it is (what the conversion gives).
std::u16string Widen(uint32_t cp, const char* s, std::size_t len, const char* action, bool numbered) {
  if (len == 0) return std::u16string();
  if (SevenBitBytes(s, len) && KeepsSevenBit(cp)) return std::u16string(s, s + len);
  int n = vxos::MultiByteToWideChar(cp, 0, s, static_cast<int>(len), nullptr, 0);
  if (n <= 0) vxRaiseLastOSError(numbered ? std::string(action) + "/1" : std::string(action), kOSError);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  if (vxos::MultiByteToWideChar(cp, 0, s, static_cast<int>(len), out.data(), n) != n)
    vxRaiseLastOSError(numbered ? std::string(action) + "/2" : std::string(action), kOSError);
  return out;
}

// UTF-16 to 8-bit text without limit (7-bit text of a code page that keeps
// it as it is).
std::string Narrow(uint32_t cp, const std::u16string& s, const char* action) {
  if (s.empty()) return std::string();
  if (SevenBitUnits(s.data(), s.size()) && KeepsSevenBit(cp)) return std::string(s.begin(), s.end());
  int n = vxos::WideCharToMultiByte(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) vxRaiseLastOSError(action, kOSError);
  std::string out(static_cast<std::size_t>(n), '\0');
  if (vxos::WideCharToMultiByte(cp, 0, s.data(), static_cast<int>(s.size()), out.data(), n) != n)
    vxRaiseLastOSError(action, kOSError);
  return out;
}

// UTF-16 into at most `room` bytes; -1 when the room is too small (any
// other failure raises the OS error with `action`).
int NarrowInto(uint32_t cp, const std::u16string& s, char* dst, int room, const char* action) {
  if (s.empty()) return 0;
  if (room <= 0) return -1;
  if (SevenBitUnits(s.data(), s.size()) && KeepsSevenBit(cp)) {
    if (s.size() > static_cast<std::size_t>(room)) return -1;
    for (std::size_t i = 0; i < s.size(); ++i) dst[i] = static_cast<char>(s[i]);
    return static_cast<int>(s.size());
  }
  int n = vxos::WideCharToMultiByte(cp, 0, s.data(), static_cast<int>(s.size()), dst, room);
  if (n > 0) return n;
  if (vxos::GetLastError() == vxos::ERROR_INSUFFICIENT_BUFFER) return -1;
  vxRaiseLastOSError(action, kOSError);
}

std::size_t BoundedLength(const char* s, std::size_t max) {
  std::size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

std::size_t BoundedWideLength(const uint8_t* s, std::size_t maxUnits) {
  std::size_t n = 0;
  while (n < maxUnits && (s[2 * n] | s[2 * n + 1])) ++n;
  return n;
}

std::u16string PadTo(std::u16string s, int pad) {
  if (pad > 0 && static_cast<int>(s.size()) < pad) s.append(static_cast<std::size_t>(pad) - s.size(), u' ');
  return s;
}

std::u16string TrimTrailingBlanks(std::u16string s) {
  while (!s.empty() && s.back() == u' ') s.pop_back();
  return s;
}

// Cuts a UTF-16 text to `units` code units without splitting a surrogate pair.
std::u16string CutUnits(const std::u16string& s, std::size_t units) {
  if (s.size() <= units) return s;
  std::size_t n = units;
  if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
  return s.substr(0, n);
}

void PutGuid(void* p, const TvxGuid& g) {
  auto* b = static_cast<uint8_t*>(p);
  Put<uint32_t>(b, g.D1);
  Put<uint16_t>(b + 4, g.D2);
  Put<uint16_t>(b + 6, g.D3);
  std::memcpy(b + 8, g.D4, 8);
}

TvxGuid GetGuid(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  TvxGuid g;
  g.D1 = Get<uint32_t>(b);
  g.D2 = Get<uint16_t>(b + 4);
  g.D3 = Get<uint16_t>(b + 6);
  std::memcpy(g.D4, b + 8, 8);
  return g;
}

TvxGuid ParseGuid(const TvxVariant& v) {
  std::string text = v.AsString();
  TvxGuid g;
  if (!TvxGuid::TryParse(text, g)) throw EvxConvertError::CreateMsgFmt("'%s' is not a valid GUID value", text.c_str());
  return g;
}

bool IsStringKind(const TvxVariant& v) { return v.VarType() == vxvtOleStr || v.VarType() == vxvtString; }

// Kinds 2-6 and 17-20.
bool IsDirectNumber(const TvxVariant& v) {
  TvxVarType t = v.VarType();
  return (t >= vxvtSmallint && t <= vxvtCurrency) || (t >= vxvtByte && t <= vxvtInt64);
}

double ToFloat(const TvxFormatSettings& fs, const TvxVariant& v) {
  if (IsDirectNumber(v)) return v.AsDouble();
  return vxStrToFloat(v.AsString(), fs);
}

// The Variant as a float rounded to 64 bits (a value beyond 64 bits is out
// of range of every target).
int64_t RoundedInteger(const TvxVariant& v) {
  double d = v.AsDouble();
  int64_t r;
  if (!vxTryRound(d, r)) OutOfRange(std::isnan(d) ? 0 : (d < 0 ? INT64_MIN : INT64_MAX));
  return r;
}

int64_t ToInt64(const TvxVariant& v) {
  switch (v.VarType()) {
    case vxvtSingle:
    case vxvtDouble:
    case vxvtDate: {
      int64_t r;
      if (!vxTryRound(v.RawFloat(), r)) OutOfRange(v.RawFloat() < 0 ? INT64_MIN : INT64_MAX);
      return r;
    }
    case vxvtCurrency:
    case vxvtInt64:
    default:
      return v.AsInt64();
  }
}

TvxDateTime ToDateTime(const TvxFormatSettings& fs, const TvxVariant& v, bool stringKinds) {
  if (stringKinds ? IsStringKind(v) : v.VarType() == vxvtOleStr) return vxStrToDateTime(v.AsString(), fs);
  return v.AsDateTime();
}

// ---- strings into a field --------------------------------------------------------------

// Does the system code page read and write each 7-bit byte as the
// character of the same code? Then 7-bit text passes through it unchanged.
// Asked once per system code page.
bool SystemCodePageKeepsSevenBit() {
  static std::atomic<uint64_t> known{0};  // code page << 1 | answer; 0 before the first question
  const uint32_t cp = vxos::GetACP();
  const uint64_t k = known.load(std::memory_order_relaxed);
  if (k != 0 && (k >> 1) == cp) return (k & 1) != 0;
  char bytes[128];
  for (int i = 0; i < 128; ++i) bytes[i] = static_cast<char>(i);
  char16_t wide[256];
  char back[256];
  bool same = vxos::MultiByteToWideChar(vxos::CP_ACP, 0, bytes, 128, wide, 256) == 128;
  for (int i = 0; same && i < 128; ++i) same = wide[i] == static_cast<char16_t>(i);
  same = same && vxos::WideCharToMultiByte(vxos::CP_ACP, 0, wide, 128, back, 256, nullptr, nullptr) == 128 &&
         std::memcmp(bytes, back, 128) == 0;
  known.store(static_cast<uint64_t>(cp) << 1 | (same ? 1u : 0u), std::memory_order_relaxed);
  return same;
}

bool IsSevenBit(const std::string& s) { return SevenBitBytes(s.data(), s.size()); }

void StringToField(uint8_t type, uint32_t cp, bool trunc, int fieldSize, void* buffer, const TvxVariant& value,
                   int pad) {
  auto* buf = static_cast<uint8_t*>(buffer);
  if (fieldSize > 0) std::memset(buf, 0, static_cast<std::size_t>(fieldSize));
  bool wide = type == vxtWideString || type == vxtBlobWideMemo;
  bool shortString = type == vxtShortString;

  if (wide) {
    std::u16string text = value.AsOleStr();
    if (pad > 0) text = TrimTrailingBlanks(text);
    int room = fieldSize - 2;
    int64_t bytes = static_cast<int64_t>(text.size()) * 2;
    if (bytes > room && !trunc) TooWide2(bytes, room);
    std::u16string kept = CutUnits(text, room > 0 ? static_cast<std::size_t>(room / 2) : 0);
    std::memcpy(buf, kept.data(), kept.size() * 2);
    return;
  }

  int room = fieldSize - 1;
  if (shortString && room > 255) room = 255;
  char* target = reinterpret_cast<char*>(shortString ? buf + 1 : buf);
  auto setLength = [&](int n) {
    if (shortString) buf[0] = static_cast<uint8_t>(n);
  };
  const char* action = shortString ? "ShortStringToBuffer/WideCharToMultiByte" : "NullStringToBuffer/WideCharToMultiByte";
  const char* action1 =
      shortString ? "ShortStringToBuffer/WideCharToMultiByte/1" : "NullStringToBuffer/WideCharToMultiByte/1";

  // A zero-terminated string from a byte array: its bytes up to the first
  // zero, at most high-bound of them, taken as 8-bit text.
  if (!shortString && value.IsByteArray()) {
    const auto& b = value.RawBytes();
    std::size_t max = value.HighBound() > 0 ? static_cast<std::size_t>(value.HighBound()) : 0;
    if (max > b.size()) max = b.size();
    std::size_t n = BoundedLength(reinterpret_cast<const char*>(b.data()), max);
    if (pad > 0)
      while (n > 0 && b[n - 1] == ' ') --n;
    if (static_cast<int64_t>(n) > room && !trunc) TooWide2(static_cast<int64_t>(n), room);
    std::size_t copy = static_cast<int64_t>(n) > room ? static_cast<std::size_t>(room > 0 ? room : 0) : n;
    if (copy > 0) std::memcpy(target, b.data(), copy);
    return;
  }

  // 7-bit text of an 8-bit string through the system code page: the way
  // over UTF-16 and back gives the same bytes (and as many), so they are
  // taken as they are.
  if (cp == 0 && value.VarType() == vxvtString && IsSevenBit(value.RawString()) && SystemCodePageKeepsSevenBit()) {
    std::string_view bytes = value.RawString();
    if (pad > 0)
      while (!bytes.empty() && bytes.back() == ' ') bytes.remove_suffix(1);
    const int64_t length = static_cast<int64_t>(bytes.size());
    if (length > room && !trunc) TooWide2(length, room);
    const std::size_t copy = length > room ? static_cast<std::size_t>(room > 0 ? room : 0) : bytes.size();
    if (copy > 0) std::memcpy(target, bytes.data(), copy);
    setLength(static_cast<int>(copy));
    return;
  }

  // (An OLE string without padding is read where it lies.)
  std::u16string converted;
  if (value.VarType() != vxvtOleStr || pad > 0) {
    converted = value.AsOleStr();
    if (pad > 0) converted = TrimTrailingBlanks(converted);
  }
  const std::u16string& text = value.VarType() != vxvtOleStr || pad > 0 ? converted : value.RawOleStr();

  // A short string from an OLE string without a code page and without
  // padding: the engine's default code page, no truncation.
  if (shortString && cp == 0 && pad <= 0 && value.VarType() == vxvtOleStr) {
    int n = NarrowInto(EngineDefaultCodePage(), text, target, room, action1);
    if (n < 0) TooWide1(room);
    setLength(n);
    return;
  }

  if (cp == 0) {
    // The system's default conversion; the width check counts characters
    // for a zero-terminated string made straight from an OLE string.
    std::string bytes = Narrow(vxos::CP_ACP, text, action);
    int64_t length = (!shortString && value.VarType() == vxvtOleStr) ? static_cast<int64_t>(text.size())
                                                                     : static_cast<int64_t>(bytes.size());
    if (length > room && !trunc) TooWide2(length, room);
    std::size_t copy = static_cast<int64_t>(bytes.size()) > room ? static_cast<std::size_t>(room > 0 ? room : 0)
                                                                 : bytes.size();
    std::memcpy(target, bytes.data(), copy);
    setLength(static_cast<int>(copy));
    return;
  }

  // A code page of its own: converted into the room.
  const int n = !shortString && trunc
                    ? NarrowInto(cp, CutUnits(text, room > 0 ? static_cast<std::size_t>(room) : 0), target, room, action)
                    : NarrowInto(cp, text, target, room, action);
  if (n < 0) TooWide1(room);
  setLength(n);
}

}  // namespace

// ---- range checks -------------------------------------------------------------------------

namespace {
bool CheckRange(bool raise, int64_t v, int64_t lo, int64_t hi) {
  if (v >= lo && v <= hi) return true;
  if (raise) OutOfRange(v);
  return false;
}
}  // namespace

bool vxCheckRangeByte(bool raise, int64_t v) { return CheckRange(raise, v, 0, 255); }
bool vxCheckRangeWord(bool raise, int64_t v) { return CheckRange(raise, v, 0, 65535); }
bool vxCheckRangeCardinal(bool raise, int64_t v) { return CheckRange(raise, v, 0, 4294967295LL); }
bool vxCheckRangeShortInt(bool raise, int64_t v) { return CheckRange(raise, v, -128, 127); }
bool vxCheckRangeSmallInt(bool raise, int64_t v) { return CheckRange(raise, v, -32768, 32767); }
bool vxCheckRangeInteger(bool raise, int64_t v) { return CheckRange(raise, v, INT32_MIN, INT32_MAX); }

bool vxVarIsEmptyOrNull(const TvxVariant& value) { return value.VarType() <= vxvtNull; }

std::string vxVarArrayToString(const TvxVariant& value) {
  if (!value.IsByteArray()) return std::string();
  int32_t high = value.HighBound();
  std::size_t n = high > 0 ? static_cast<std::size_t>(high) : 0;
  const auto& b = value.RawBytes();
  if (n > b.size()) n = b.size();
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

// ---- field to Variant ------------------------------------------------------------------------

void vxFieldToVariant(uint8_t fieldType, uint32_t codePage, int fieldSize, const void* buffer, int padLength,
                      TvxVariant& value) {
  const auto* b = static_cast<const uint8_t*>(buffer);
  std::size_t size = fieldSize > 0 ? static_cast<std::size_t>(fieldSize) : 0;
  switch (fieldType & 0x7F) {
    case vxtBoolean:
      value = TvxVariant(b[0] != 0);
      break;
    case vxtChar:
      if (codePage == 0) {
        value = TvxVariant(Widen(vxos::CP_ACP, reinterpret_cast<const char*>(b), 1, "VariantFromPAnsiChar/MultiByteToWideChar", false));
      } else if (b[0] != 0) {
        std::u16string w = Widen(codePage, reinterpret_cast<const char*>(b), 1, "VariantFromPAnsiChar/MultiByteToWideChar", false);
        value = TvxVariant(static_cast<int32_t>(w.empty() ? 0 : w[0]));
      }
      break;
    case vxtWideChar:
      value = TvxVariant(std::u16string(1, Get<char16_t>(b)));
      break;
    case vxtByte:
      value = TvxVariant(static_cast<int32_t>(b[0]));
      break;
    case vxtWord16:
      value = TvxVariant(static_cast<int32_t>(Get<uint16_t>(b)));
      break;
    case vxtInt8:
      value = TvxVariant(static_cast<int32_t>(static_cast<int8_t>(b[0])));
      break;
    case vxtInt16:
      value = TvxVariant(static_cast<int32_t>(Get<int16_t>(b)));
      break;
    case vxtInt32:
      value = TvxVariant(Get<int32_t>(b));
      break;
    case vxtWord32:
    case vxtAutoInc:
    case vxtRecRev: {
      uint32_t v = Get<uint32_t>(b);
      value = v < 0x80000000u ? TvxVariant(static_cast<int32_t>(v)) : TvxVariant(static_cast<double>(v));
      break;
    }
    case vxtInt64: {
      int64_t v = Get<int64_t>(b);
      value = vxInt64VariantsAsDouble ? TvxVariant(static_cast<double>(v)) : TvxVariant(v);
      break;
    }
    case vxtSingle:
      value = TvxVariant(static_cast<double>(Get<float>(b)));
      break;
    case vxtDouble:
      value = TvxVariant(Get<double>(b));
      break;
    case vxtExtended:
      value = TvxVariant(vxExtendedToDouble(b));
      break;
    case vxtCurrency:
    case vxtBCD:
      value = TvxVariant::Currency(Get<int64_t>(b));
      break;
    case vxtDate:
      value = TvxVariant::Date(static_cast<double>(static_cast<int64_t>(Get<int32_t>(b)) - vxDateDelta));
      break;
    case vxtTime:
      value = TvxVariant::Date(static_cast<double>(Get<int32_t>(b)) / vxMSecsPerDay);
      break;
    case vxtDateTime: {
      double ms = std::nearbyint(Get<double>(b));
      value = TvxVariant::Date(vxTimeStampToDateTime(vxMSecsToTimeStamp(ms)));
      break;
    }
    case vxtBlob:
    case vxtBlobGraphic:
    case vxtByteArray:
      value = TvxVariant::ByteArray(std::vector<uint8_t>(b, b + size));
      break;
    case vxtBlobMemo:
    case vxtNullString:
    case vxtShortString: {
      const char* text;
      std::size_t len;
      if ((fieldType & 0x7F) == vxtShortString) {
        text = reinterpret_cast<const char*>(b + 1);
        len = b[0];
        if (size > 0 && len > size - 1) len = size - 1;
      } else {
        text = reinterpret_cast<const char*>(b);
        len = BoundedLength(text, size);
      }
      uint32_t cp = codePage != 0 ? codePage : (padLength <= 0 ? EngineDefaultCodePage() : vxos::CP_ACP);
      value = TvxVariant(PadTo(Widen(cp, text, len, "VariantFromNullStringPtr/MultiByteToWideChar", true), padLength));
      break;
    }
    case vxtWideString:
    case vxtBlobWideMemo: {
      std::size_t units = BoundedWideLength(b, size / 2);
      std::u16string s(units, u'\0');
      std::memcpy(s.data(), b, units * 2);
      value = TvxVariant(PadTo(s, padLength));
      break;
    }
    case vxtGuid: {
      std::string text = GetGuid(b).ToString();
      value = TvxVariant(std::u16string(text.begin(), text.end()));
      break;
    }
    case vxtFmtBCD: {
      TvxBcd bcd;
      std::memcpy(&bcd, b, size < sizeof bcd ? size : sizeof bcd);
      value = TvxVariant::FmtBcd(bcd);
      break;
    }
    default:  // vxtInterval and codes 31 to 127
      break;
  }
}

// ---- Variant to field -----------------------------------------------------------------------

void vxVariantToFieldFmt(const TvxFormatSettings& fs, uint8_t fieldType, uint32_t codePage, bool truncationAllowed,
                         int fieldSize, void* buffer, const TvxVariant& value, int padOrScale, int precision) {
  auto* b = static_cast<uint8_t*>(buffer);
  uint8_t type = fieldType & 0x7F;
  switch (type) {
    case vxtBoolean:
      b[0] = value.AsBoolean() ? 1 : 0;
      break;
    case vxtChar:
      if (codePage != 0) {
        std::u16string text = value.AsOleStr();
        if (text.size() != 1) InvalidChar();
        char out[4];
        int n = vxos::WideCharToMultiByte(codePage, 0, text.data(), 1, out, sizeof out);
        if (n <= 0) vxRaiseLastOSError("CharToBuffer/WideCharToMultiByte", kOSError);
        if (n != 1) InvalidChar();
        b[0] = static_cast<uint8_t>(out[0]);
      } else if (IsStringKind(value)) {
        std::string text = value.VarType() == vxvtString ? value.RawString() : Narrow(vxos::CP_ACP, value.RawOleStr(), "CharToBuffer/WideCharToMultiByte");
        if (text.size() != 1) InvalidChar();
        b[0] = static_cast<uint8_t>(text[0]);
      } else if (value.VarType() == vxvtInteger) {
        int64_t code = value.RawInt();
        if (code < 0 || code > 255) InvalidChar();
        b[0] = static_cast<uint8_t>(code);
      } else {
        InvalidChar();
      }
      break;
    case vxtWideChar: {
      std::u16string text = value.AsOleStr();
      if (text.size() != 1) InvalidChar();
      Put<char16_t>(b, text[0]);
      break;
    }
    case vxtByte:
    case vxtWord16:
    case vxtWord32:
    case vxtInt8:
    case vxtInt16:
    case vxtInt32: {
      if (type == vxtInt32 && value.VarType() == vxvtInteger) {
        Put<int32_t>(b, static_cast<int32_t>(value.RawInt()));
        break;
      }
      int64_t v = RoundedInteger(value);
      switch (type) {
        case vxtByte: vxCheckRangeByte(true, v); b[0] = static_cast<uint8_t>(v); break;
        case vxtWord16: vxCheckRangeWord(true, v); Put<uint16_t>(b, static_cast<uint16_t>(v)); break;
        case vxtWord32: vxCheckRangeCardinal(true, v); Put<uint32_t>(b, static_cast<uint32_t>(v)); break;
        case vxtInt8: vxCheckRangeShortInt(true, v); b[0] = static_cast<uint8_t>(static_cast<int8_t>(v)); break;
        case vxtInt16: vxCheckRangeSmallInt(true, v); Put<int16_t>(b, static_cast<int16_t>(v)); break;
        default: vxCheckRangeInteger(true, v); Put<int32_t>(b, static_cast<int32_t>(v)); break;
      }
      break;
    }
    case vxtAutoInc:
    case vxtRecRev:
      Put<uint32_t>(b, static_cast<uint32_t>(static_cast<uint64_t>(ToInt64(value))));
      break;
    case vxtInt64:
      Put<int64_t>(b, ToInt64(value));
      break;
    case vxtSingle:
      Put<float>(b, static_cast<float>(ToFloat(fs, value)));
      break;
    case vxtDouble:
      Put<double>(b, ToFloat(fs, value));
      break;
    case vxtExtended:
      vxDoubleToExtended(ToFloat(fs, value), b);
      break;
    case vxtCurrency:
      Put<int64_t>(b, value.AsCurrency());
      break;
    case vxtDate:
      Put<int32_t>(b, vxDateTimeToTimeStamp(ToDateTime(fs, value, true)).Date);
      break;
    case vxtTime:
      Put<int32_t>(b, vxDateTimeToTimeStamp(ToDateTime(fs, value, false)).Time);
      break;
    case vxtDateTime: {
      if (IsDirectNumber(value) && value.AsDouble() == 0)
        throw EvxBaseException::CreateMsg("0 (zero) is not a valid timestamp");
      TvxDateTime dt = ToDateTime(fs, value, false);
      Put<double>(b, vxTimeStampToMSecs(vxDateTimeToTimeStamp(dt)));
      break;
    }
    case vxtBlobMemo:
    case vxtNullString:
    case vxtShortString:
    case vxtWideString:
    case vxtBlobWideMemo:
      StringToField(type, codePage, truncationAllowed, fieldSize, buffer, value, padOrScale);
      break;
    case vxtByteArray: {
      std::size_t size = fieldSize > 0 ? static_cast<std::size_t>(fieldSize) : 0;
      if (size > 0) std::memset(b, 0, size);
      if (value.IsByteArray()) {
        const auto& bytes = value.RawBytes();
        if (bytes.size() > size && !truncationAllowed)
          TooWide2(static_cast<int64_t>(bytes.size()), static_cast<int64_t>(size));
        const std::size_t copy = bytes.size() < size ? bytes.size() : size;
        if (copy > 0) std::memcpy(b, bytes.data(), copy);  // an empty array has no data pointer
      }
      break;
    }
    case vxtGuid:
      PutGuid(b, ParseGuid(value));
      break;
    case vxtBCD:
      if (IsStringKind(value))
        Put<int64_t>(b, vxCurrencyForBcd(TvxVariant(vxStrToFloat(value.AsString(), fs)), precision, padOrScale));
      else
        Put<int64_t>(b, vxCurrencyForBcd(value, precision, padOrScale));
      break;
    case vxtFmtBCD:
      vxVariantToFmtBcdField(value, precision, padOrScale, buffer, fieldSize > 0 ? static_cast<std::size_t>(fieldSize) : 0);
      break;
    default:  // Interval, Blob, BlobGraphic, unknown codes: nothing is written
      break;
  }
}

void vxVariantToField(uint8_t fieldType, uint32_t codePage, bool truncationAllowed, int fieldSize, void* buffer,
                      const TvxVariant& value, int padOrScale, int precision) {
  // An integer into a 32-bit integer field reads no format settings (as
  // vxVariantToFieldFmt writes it): the thread's settings are not looked up.
  if ((fieldType & 0x7F) == vxtInt32 && value.VarType() == vxvtInteger) {
    Put<int32_t>(static_cast<uint8_t*>(buffer), static_cast<int32_t>(value.RawInt()));
    return;
  }
  // Nor does a value into a text field (vxVariantToFieldFmt passes it to
  // StringToField without them).
  switch (fieldType & 0x7F) {
    case vxtBlobMemo:
    case vxtNullString:
    case vxtShortString:
    case vxtWideString:
    case vxtBlobWideMemo:
      StringToField(static_cast<uint8_t>(fieldType & 0x7F), codePage, truncationAllowed, fieldSize, buffer, value,
                    padOrScale);
      return;
    default:
      break;
  }
  vxVariantToFieldFmt(vxThreadFormatSettings(), fieldType, codePage, truncationAllowed, fieldSize, buffer, value,
                      padOrScale, precision);
}

// ---- byte-array form -------------------------------------------------------------------------

void vxVariantToBytesFmt(const TvxFormatSettings& fs, uint8_t fieldType, uint32_t codePage, TvxDynByteArray& bytes,
                         const TvxVariant& value, int padOrScale, int precision) {
  uint8_t type = fieldType & 0x7F;
  if (value.IsNull()) {
    bytes.clear();
    return;
  }
  auto sized = [&](std::size_t n) {
    bytes.assign(n, 0);
    return bytes.data();
  };
  switch (type) {
    case vxtBoolean:
    case vxtChar:
    case vxtWideChar:
    case vxtCurrency:
    case vxtSingle:
    case vxtDouble:
    case vxtExtended:
    case vxtGuid: {
      static const uint8_t kSize[] = {1, 1, 2};
      std::size_t n = type <= vxtWideChar ? kSize[type]
                      : type == vxtSingle  ? 4
                      : type == vxtExtended ? 10
                      : type == vxtGuid     ? 16
                                            : 8;
      TvxDynByteArray tmp(n, 0);
      vxVariantToFieldFmt(fs, type, codePage, false, static_cast<int>(n), tmp.data(), value, padOrScale, precision);
      bytes = tmp;
      break;
    }
    // Integers without range checks, kept to their size.
    case vxtByte:
    case vxtInt8:
      sized(1)[0] = static_cast<uint8_t>(RoundedInteger(value));
      break;
    case vxtWord16:
    case vxtInt16:
      Put<uint16_t>(sized(2), static_cast<uint16_t>(RoundedInteger(value)));
      break;
    case vxtWord32:
    case vxtInt32:
      Put<uint32_t>(sized(4), static_cast<uint32_t>(value.VarType() == vxvtInteger ? value.RawInt() : RoundedInteger(value)));
      break;
    case vxtAutoInc:
    case vxtRecRev:
      Put<uint32_t>(sized(4), static_cast<uint32_t>(static_cast<uint64_t>(ToInt64(value))));
      break;
    case vxtInt64:
      Put<int64_t>(sized(8), ToInt64(value));
      break;
    case vxtBCD: {
      TvxDynByteArray tmp(8, 0);
      vxVariantToFieldFmt(fs, type, codePage, false, 8, tmp.data(), value, padOrScale, precision);
      bytes = tmp;
      break;
    }
    case vxtDate: {
      TvxDateTime dt = IsStringKind(value) ? vxSqlDateValue(value) : value.AsDateTime();
      Put<int32_t>(sized(4), vxDateTimeToTimeStamp(dt).Date);
      break;
    }
    case vxtTime: {
      TvxDateTime dt = IsStringKind(value) ? vxSqlTimeValue(value) : value.AsDateTime();
      Put<int32_t>(sized(4), vxDateTimeToTimeStamp(dt).Time);
      break;
    }
    case vxtDateTime: {
      TvxDateTime dt;
      if (IsStringKind(value)) {
        dt = vxSqlTimestampValue(value);
      } else {
        if (IsDirectNumber(value) && value.AsDouble() == 0)
          throw EvxBaseException::CreateMsg("0 (zero) is not a valid timestamp");
        dt = value.AsDateTime();
      }
      Put<double>(sized(8), vxTimeStampToMSecs(vxDateTimeToTimeStamp(dt)));
      break;
    }
    case vxtNullString:
    case vxtBlobMemo: {
      std::u16string text = value.AsOleStr();
      if (padOrScale > 0) text = TrimTrailingBlanks(text);
      std::string s = Narrow(codePage != 0 ? codePage : vxos::CP_ACP, text, "NullStringToBuffer/WideCharToMultiByte");
      bytes.assign(s.begin(), s.end());
      bytes.push_back(0);
      break;
    }
    case vxtShortString: {
      std::u16string text = value.AsOleStr();
      if (padOrScale > 0) text = TrimTrailingBlanks(text);
      std::string s = Narrow(codePage != 0 ? codePage : vxos::CP_ACP, text, "ShortStringToBuffer/WideCharToMultiByte");
      if (s.size() > 255) TooWide2(static_cast<int64_t>(s.size()), 255);
      bytes.assign(1, static_cast<uint8_t>(s.size()));
      bytes.insert(bytes.end(), s.begin(), s.end());
      break;
    }
    case vxtWideString:
    case vxtBlobWideMemo: {
      std::u16string text = value.AsOleStr();
      if (padOrScale > 0) text = TrimTrailingBlanks(text);
      bytes.assign(text.size() * 2 + 2, 0);
      std::memcpy(bytes.data(), text.data(), text.size() * 2);
      break;
    }
    case vxtByteArray:
      if (value.IsByteArray())
        bytes = value.RawBytes();
      else
        bytes.clear();
      break;
    case vxtFmtBCD: {
      std::size_t n = static_cast<std::size_t>(vxFmtBcdFieldLength(precision));
      TvxDynByteArray tmp(n, 0);
      vxVariantToFmtBcdField(value, precision, padOrScale, tmp.data(), n);
      bytes = tmp;
      break;
    }
    case vxtBlob:
      break;  // left unchanged
    default:  // Interval, BlobGraphic, unknown codes
      bytes.clear();
      break;
  }
}

void vxVariantToBytes(uint8_t fieldType, uint32_t codePage, TvxDynByteArray& bytes, const TvxVariant& value,
                      int padOrScale, int precision) {
  vxVariantToBytesFmt(vxThreadFormatSettings(), fieldType, codePage, bytes, value, padOrScale, precision);
}
