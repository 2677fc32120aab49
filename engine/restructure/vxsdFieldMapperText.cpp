// Converter classes of characters and of text into text.
//
// Decisions are taken once per pair of fields, when the object is made:
// whether text goes through UTF-16 from one code page into another
// (recoding), whether a varying source feeds a fixed target (trailing
// blanks dropped: trimming), and whether a text that is too long is cut
// (best fit) or refused with 10002 (check). Only length is a loss: a
// character the target code page lacks becomes its default character.
#include <algorithm>

#include "vxosNls.h"
#include "vxsdFieldMapperImpl.h"

using namespace vxfm;

namespace {

// Scratch buffers of the code-page conversions: per thread, on the heap.
char16_t* Scratch(size_t units) {
  thread_local std::u16string buffer;
  if (buffer.size() < units) buffer.resize(units);
  return buffer.data();
}
char* ScratchBytes(size_t bytes) {
  thread_local std::string buffer;
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer.data();
}

bool InsufficientBuffer() { return vxos::GetLastError() == vxos::ERROR_INSUFFICIENT_BUFFER; }

// UTF-16 to 8-bit text into at most `room` bytes; 0 bytes when nothing fits
// or `room` is 0 (the call would only measure then).
int WideToAnsi(uint32_t cp, const char16_t* w, int n, char* out, int room) {
  if (n <= 0) return 0;
  if (room <= 0) {
    vxos::SetLastError(vxos::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return vxos::WideCharToMultiByte(cp, 0, w, n, out, room);
}

// The shrinking loop: converts the first n units, one unit fewer each time
// the bytes do not fit, until they fit (0 bytes when not even one unit does).
int ShrinkToFit(uint32_t cp, const char16_t* w, int n, char* out, int room, const char* cls, const char* routine) {
  while (n >= 1) {
    int r = WideToAnsi(cp, w, n, out, room);
    if (r > 0) return r;
    if (!InsufficientBuffer()) RaiseCall(cls, routine, "WideCharToMultiByte");
    if (n == 1) return 0;
    --n;
  }
  return 0;
}

int TrimAnsi(const char* s, int n) {
  while (n > 0 && s[n - 1] == ' ') --n;
  return n;
}
int TrimWide(const char16_t* w, int n) {
  while (n > 0 && w[n - 1] == u' ') --n;
  return n;
}

const char* AnsiClassName(TvxFieldType s, TvxFieldType t) {
  if (s == vxtShortString)
    return t == vxtShortString ? "TvxShortStringToShortStringMapper" : "TvxShortStringToNullStringMapper";
  return t == vxtNullString ? "TvxNullStringToNullStringMapper" : "TvxNullStringToShortStringMapper";
}

// ---- 8-bit text to 8-bit text ----------------------------------------------------------
template <TvxFieldType S, TvxFieldType T, bool Trim>
struct AnsiToAnsi {
  static int32_t Cap(const TvxFieldMapperFacts& f) { return TextCapacity(T, f.TargetLength); }
  // Copy without recoding, cut to the target's capacity.
  static int32_t Copy(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    std::string_view text = AnsiSource(S, f.SourceLength, s);
    int n = std::min<int>(static_cast<int>(text.size()), Cap(f));
    if (Trim) n = TrimAnsi(text.data(), n);
    WriteAnsi(T, t, text.data(), n);
    return 0;
  }
  // Copy without recoding, or refuse a text that does not fit.
  static int32_t CopyCheck(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    std::string_view text = AnsiSource(S, f.SourceLength, s);
    int n = static_cast<int>(text.size());
    if (Trim) n = TrimAnsi(text.data(), n);
    if (n > Cap(f)) return kNoFit;
    WriteAnsi(T, t, text.data(), n);
    return 0;
  }
  // Source text to UTF-16 (OS error on failure); answers the unit count.
  static int ToWide(const TvxFieldMapperFacts& f, std::string_view text, char16_t*& w, const char* routine) {
    int room = S == vxtShortString ? 256 : 65536;
    w = Scratch(static_cast<size_t>(room));
    int n = vxos::MultiByteToWideChar(f.SourceCodePage, 0, text.data(), static_cast<int>(text.size()), w, room);
    if (n <= 0) RaiseCall(AnsiClassName(S, T), routine, "MultiByteToWideChar");
    return n;
  }
  static int32_t Recode(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    std::string_view text = AnsiSource(S, f.SourceLength, s);
    if (text.empty()) {
      WriteAnsi(T, t, nullptr, 0);
      return 0;
    }
    static const std::string routine = RoutineName(T, false);
    char16_t* w;
    int n = ToWide(f, text, w, routine.c_str());
    if (n >= f.TargetLength) n = f.TargetLength - 1;
    if (Trim) n = TrimWide(w, n);
    char* out = ScratchBytes(static_cast<size_t>(Cap(f)) + 1);
    int bytes = ShrinkToFit(f.TargetCodePage, w, n, out, Cap(f), AnsiClassName(S, T), routine.c_str());
    WriteAnsi(T, t, out, bytes);
    return 0;
  }
  static int32_t RecodeCheck(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    std::string_view text = AnsiSource(S, f.SourceLength, s);
    if (text.empty()) {
      WriteAnsi(T, t, nullptr, 0);
      return 0;
    }
    static const std::string routine = RoutineName(T, true);
    char16_t* w;
    int n = ToWide(f, text, w, routine.c_str());
    if (Trim) n = TrimWide(w, n);
    if (n == 0) {
      WriteAnsi(T, t, nullptr, 0);
      return 0;
    }
    char* out = ScratchBytes(static_cast<size_t>(Cap(f)) + 1);
    int bytes = WideToAnsi(f.TargetCodePage, w, n, out, Cap(f));
    if (bytes <= 0) {
      if (!InsufficientBuffer()) RaiseCall(AnsiClassName(S, T), routine.c_str(), "WideCharToMultiByte");
      WriteAnsi(T, t, nullptr, 0);
      return kNoFit;
    }
    WriteAnsi(T, t, out, bytes);
    return 0;
  }
};

template <class C, TvxFieldType S, TvxFieldType T>
std::unique_ptr<TvxBaseFieldMapper> AnsiToAnsiConverter(TvxFieldDescriptor* src, TvxFieldDescriptor* tgt,
                                                        const TvxFieldMapperDescriptor* d, TvxFieldMapperMethod& m) {
  m.Clear();
  if (src->GetFieldType() != S || tgt->GetFieldType() != T) return nullptr;
  uint16_t scp = src->GetStorageCodePage(), tcp = tgt->GetStorageCodePage();
  bool multiByte = false;
  if (tcp != 0) {
    vxos::CPINFO info;
    if (!vxos::GetCPInfo(tcp, info)) vxRaiseLastOSError(std::string(C::ClassInfo().Name) + ".GetConverter/GetCPInfo", 0);
    multiByte = info.MaxCharSize > 1;
  }
  bool recode = scp != 0 && tcp != 0 && (scp != tcp || (multiByte && tgt->GetLength() < src->GetLength()));
  bool trim = src->GetDecimals() == 0 && tgt->GetDecimals() > 0;
  bool best = vxIsBestFit(d);
  TvxFieldMapperProc proc;
  auto pick = [&](auto tag) {
    using R = decltype(tag);
    if (recode) return best ? &R::Recode : &R::RecodeCheck;
    if (src->GetLength() <= tgt->GetLength() || best) return &R::Copy;
    return &R::CopyCheck;
  };
  proc = trim ? pick(AnsiToAnsi<S, T, true>{}) : pick(AnsiToAnsi<S, T, false>{});
  auto obj = MakeObject<C>(src, tgt, proc, m);
  static_cast<C*>(obj.get())->Facts.Recode = recode;
  return obj;
}

// ---- UTF-16 text to 8-bit text ------------------------------------------------------------
template <TvxFieldType T, bool Trim>
struct WideToAnsiR {
  static int32_t Best(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    thread_local std::u16string units;
    WideSource(f.SourceLength, s, units);
    int cap = TextCapacity(T, f.TargetLength);
    int n = std::min<int>(static_cast<int>(units.size()), cap);
    if (Trim) n = TrimWide(units.data(), n);
    static const std::string routine = RoutineName(T, false);
    char* out = ScratchBytes(static_cast<size_t>(cap) + 1);
    int bytes = ShrinkToFit(f.TargetCodePage, units.data(), n, out, cap, "TvxWideStringToAnsiStringMapper",
                            routine.c_str());
    WriteAnsi(T, t, out, bytes);
    return 0;
  }
  static int32_t Check(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    thread_local std::u16string units;
    WideSource(f.SourceLength, s, units);
    int n = static_cast<int>(units.size());
    if (Trim) n = TrimWide(units.data(), n);
    if (n == 0) {
      WriteAnsi(T, t, nullptr, 0);
      return 0;
    }
    int cap = TextCapacity(T, f.TargetLength);
    char* out = ScratchBytes(static_cast<size_t>(cap) + 1);
    int bytes = WideToAnsi(f.TargetCodePage, units.data(), n, out, cap);
    if (bytes <= 0) {
      static const std::string routine = RoutineName(T, true);
      if (!InsufficientBuffer()) RaiseCall("TvxWideStringToAnsiStringMapper", routine.c_str(), "WideCharToMultiByte");
      WriteAnsi(T, t, nullptr, 0);
      return kNoFit;
    }
    WriteAnsi(T, t, out, bytes);
    return 0;
  }
};

// ---- 8-bit text to UTF-16 text --------------------------------------------------------------
template <TvxFieldType S, bool Trim>
struct AnsiToWideR {
  static const char* Routine(bool check) {
    if (S == vxtShortString) return check ? "FromShortStringConvertCheck" : "FromShortStringConvert";
    return check ? "FromNullStringConvertCheck" : "FromNullStringConvert";
  }
  template <bool Check>
  static int32_t Run(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    std::string_view text = AnsiSource(S, f.SourceLength, s);
    int len = static_cast<int>(text.size());
    if (Trim) len = TrimAnsi(text.data(), len);
    int cap = TextCapacity(vxtWideString, f.TargetLength);
    if (len == 0) {
      WriteWide(t, nullptr, 0);
      return 0;
    }
    char16_t* w = Scratch(static_cast<size_t>(std::max(cap, 1)));
    int n = cap > 0 ? vxos::MultiByteToWideChar(f.SourceCodePage, 0, text.data(), len, w, cap) : 0;
    if (n <= 0) {
      if (cap > 0 && !InsufficientBuffer()) RaiseCall("TvxAnsiStringToWideStringMapper", Routine(Check), "MultiByteToWideChar");
      if (Check) {
        WriteWide(t, nullptr, 0);
        return kNoFit;
      }
      int room = S == vxtShortString ? 256 : 65536;
      w = Scratch(static_cast<size_t>(room));
      n = vxos::MultiByteToWideChar(f.SourceCodePage, 0, text.data(), len, w, room);
      if (n <= 0) RaiseCall("TvxAnsiStringToWideStringMapper", Routine(Check), "MultiByteToWideChar");
      n = std::min(n, cap);
    }
    WriteWide(t, w, n);
    return 0;
  }
};

// ---- UTF-16 text to UTF-16 text ----------------------------------------------------------------
template <bool Trim>
struct WideToWideR {
  template <bool Check>
  static int32_t Run(const void* d, const void* s, void* t) {
    const auto& f = F(d);
    thread_local std::u16string units;
    WideSource(f.SourceLength, s, units);
    int cap = TextCapacity(vxtWideString, f.TargetLength);
    int n = static_cast<int>(units.size());
    if (Check) {
      if (Trim) n = TrimWide(units.data(), n);
      if (n > cap) return kNoFit;
    } else {
      n = std::min(n, cap);
      if (Trim) n = TrimWide(units.data(), n);
    }
    WriteWide(t, units.data(), n);
    return 0;
  }
};

// ---- Characters ------------------------------------------------------------------------------
// The value of a decimal digit into a numeric target.
template <TvxFieldType T>
void StoreDigit(void* t, int v) {
  switch (T) {
    case vxtByte: Store<uint8_t>(t, static_cast<uint8_t>(v)); break;
    case vxtInt8: Store<int8_t>(t, static_cast<int8_t>(v)); break;
    case vxtInt16: Store<int16_t>(t, static_cast<int16_t>(v)); break;
    case vxtWord16: Store<uint16_t>(t, static_cast<uint16_t>(v)); break;
    case vxtInt32: Store<int32_t>(t, v); break;
    case vxtWord32:
    case vxtAutoInc:
    case vxtRecRev: Store<uint32_t>(t, static_cast<uint32_t>(v)); break;
    case vxtInt64: Store<int64_t>(t, v); break;
    case vxtSingle: Store<float>(t, static_cast<float>(v)); break;
    case vxtDouble: Store<double>(t, v); break;
    case vxtExtended: vxExtendedStore(t, v); break;
    case vxtCurrency:
    case vxtBCD: Store<int64_t>(t, static_cast<int64_t>(v) * 10000); break;
    default: break;
  }
}

// The 8-bit character a source holds for the numeric rules (a wide unit in
// the system's ANSI code page).
template <bool Wide>
int CharOf(const void* s) {
  if (!Wide) return Load<uint8_t>(s);
  char16_t u = Load<uint16_t>(s);
  if (u == 0) return 0;
  char b[8];
  int n = vxos::WideCharToMultiByte(0, 0, &u, 1, b, sizeof b);
  return n == 1 ? static_cast<uint8_t>(b[0]) : -1;
}

template <bool Wide>
struct FromChar {
  template <TvxFieldType T, bool Check>
  static int32_t ToNumber(const void*, const void* s, void* t) {
    int c = CharOf<Wide>(s);
    if (c >= '0' && c <= '9') {
      StoreDigit<T>(t, c - '0');
      return 0;
    }
    if (Check) return kNoFit;
    StoreDigit<T>(t, 0);
    return 0;
  }
  template <bool Check>
  static int32_t ToBoolean(const void*, const void* s, void* t) {
    int c = CharOf<Wide>(s);
    if (!Wide && (c == 'T' || c == 'Y' || c == 'F' || c == 'N')) {
      Store<uint8_t>(t, c == 'T' || c == 'Y' ? 0xFF : 0);
      return 0;
    }
    if (Check) {
      if (c != '0' && c != '1') return kNoFit;
      Store<uint8_t>(t, c == '1' ? 0xFF : 0);
    } else {
      Store<uint8_t>(t, c >= '1' && c <= '9' ? 0xFF : 0);
    }
    return 0;
  }
};

template <bool Wide, bool Check>
TvxFieldMapperProc CharNumberProc(TvxFieldType t) {
  using FC = FromChar<Wide>;
  switch (t) {
    case vxtBoolean: return &FC::template ToBoolean<Check>;
#define X(T) \
  case T: return &FC::template ToNumber<T, Check>;
    X(vxtByte) X(vxtWord16) X(vxtWord32) X(vxtAutoInc) X(vxtRecRev) X(vxtInt8) X(vxtInt16) X(vxtInt32) X(vxtInt64)
    X(vxtSingle) X(vxtDouble) X(vxtExtended) X(vxtCurrency) X(vxtBCD)
#undef X
    default: return nullptr;
  }
}

// vxtChar source.
int32_t CharCopy(const void*, const void* s, void* t) {
  Store<uint8_t>(t, Load<uint8_t>(s));
  return 0;
}
// One byte of the source code page as one unit; false when it has none.
bool ByteToUnit(uint32_t cp, uint8_t b, char16_t& u) {
  char c = static_cast<char>(b);
  return vxos::MultiByteToWideChar(cp, 0, &c, 1, &u, 1) == 1;
}
int32_t CharRecode(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  uint8_t b = Load<uint8_t>(s);
  if (b == 0) {
    Store<uint8_t>(t, 0);
    return 0;
  }
  char16_t u;
  char out[4];
  if (!ByteToUnit(f.SourceCodePage, b, u) || vxos::WideCharToMultiByte(f.TargetCodePage, 0, &u, 1, out, 1) != 1)
    return kNoFit;
  Store<uint8_t>(t, static_cast<uint8_t>(out[0]));
  return 0;
}
template <bool Check>
int32_t CharToWide(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  uint8_t b = Load<uint8_t>(s);
  char16_t u = 0;
  if (b != 0 && !ByteToUnit(f.SourceCodePage, b, u)) {
    if (Check) RaiseCall("TvxCharMapper", RoutineName(f.TargetType, true).c_str(), "MultiByteToWideChar");
    u = 0;
  }
  if (f.TargetType == vxtWideChar)
    Store<uint16_t>(t, u);
  else
    WriteWide(t, &u, u ? 1 : 0);
  return 0;
}
int32_t CharToAnsiText(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  char c = static_cast<char>(Load<uint8_t>(s));
  if (f.TargetType == vxtShortString)
    WriteAnsi(vxtShortString, t, &c, 1);
  else
    WriteAnsi(vxtNullString, t, &c, c ? 1 : 0);
  return 0;
}
// One unit into 8-bit text of the target code page (room: the capacity).
template <bool Check>
int32_t UnitToAnsiText(const TvxFieldMapperFacts& f, char16_t u, void* t, const char* cls) {
  if (u == 0) {
    WriteAnsi(f.TargetType, t, nullptr, 0);
    return 0;
  }
  int cap = TextCapacity(f.TargetType, f.TargetLength);
  char out[8];
  int n = WideToAnsi(f.TargetCodePage, &u, 1, out, std::min(cap, 8));
  if (n <= 0) {
    if (Check) {
      if (InsufficientBuffer()) return kNoFit;
      RaiseCall(cls, RoutineName(f.TargetType, true).c_str(), "WideCharToMultiByte");
    }
    n = 0;
  }
  WriteAnsi(f.TargetType, t, out, n);
  return 0;
}
template <bool Check>
int32_t CharRecodeText(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  uint8_t b = Load<uint8_t>(s);
  char16_t u = 0;
  if (b != 0 && !ByteToUnit(f.SourceCodePage, b, u)) {
    if (Check) RaiseCall("TvxCharMapper", RoutineName(f.TargetType, true).c_str(), "MultiByteToWideChar");
    WriteAnsi(f.TargetType, t, nullptr, 0);
    return 0;
  }
  return UnitToAnsiText<Check>(f, u, t, "TvxCharMapper");
}
int32_t CharToBytes(const void*, const void* s, void* t) {
  Store<uint8_t>(t, Load<uint8_t>(s));
  return 0;
}

// vxtWideChar source.
int32_t WideCharCopy(const void*, const void* s, void* t) {
  Store<uint16_t>(t, Load<uint16_t>(s));
  return 0;
}
int32_t WideCharToWideString(const void*, const void* s, void* t) {
  char16_t u = Load<uint16_t>(s);
  WriteWide(t, &u, u ? 1 : 0);
  return 0;
}
// A unit without a single-byte form in the target code page stores the
// code page's default character.
int32_t WideCharToChar(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  char16_t u = Load<uint16_t>(s);
  uint8_t b = 0;
  if (u != 0) {
    char out[4];
    if (vxos::WideCharToMultiByte(f.TargetCodePage, 0, &u, 1, out, 1) == 1) {
      b = static_cast<uint8_t>(out[0]);
    } else {
      vxos::CPINFO info;
      b = vxos::GetCPInfo(f.TargetCodePage, info) ? info.DefaultChar[0] : '?';
    }
  }
  Store<uint8_t>(t, b);
  return 0;
}
template <bool Check>
int32_t WideCharToAnsiText(const void* d, const void* s, void* t) {
  return UnitToAnsiText<Check>(F(d), Load<uint16_t>(s), t, "TvxWideCharMapper");
}
int32_t WideCharToBytes(const void*, const void* s, void* t) {
  std::memcpy(t, s, 2);
  return 0;
}

template <class C, bool Wide>
std::unique_ptr<TvxBaseFieldMapper> CharConverter(TvxFieldDescriptor* src, TvxFieldDescriptor* tgt,
                                                  const TvxFieldMapperDescriptor* d, TvxFieldMapperMethod& m) {
  m.Clear();
  if (src->GetFieldType() != (Wide ? vxtWideChar : vxtChar)) return nullptr;
  bool best = vxIsBestFit(d);
  TvxFieldType t = tgt->GetFieldType();
  if (TvxFieldMapperProc p = best ? CharNumberProc<Wide, false>(t) : CharNumberProc<Wide, true>(t))
    return Plain<C>(p, m);
  if (t == vxtByteArray) {
    if (Wide) return tgt->GetLength() >= 2 ? Plain<C>(&WideCharToBytes, m) : nullptr;
    return tgt->GetLength() >= 1 ? Plain<C>(&CharToBytes, m) : nullptr;
  }
  bool text = t == vxtShortString || t == vxtNullString || t == vxtWideString;
  if (t != vxtChar && t != vxtWideChar && !text) return nullptr;
  if (tgt->GetLength() <= 0 || (text && TextCapacity(t, tgt->GetLength()) < 1)) return nullptr;
  uint16_t scp = src->GetStorageCodePage(), tcp = tgt->GetStorageCodePage();
  bool recode = scp != 0 && tcp != 0 && scp != tcp;
  TvxFieldMapperProc p;
  if (Wide) {
    switch (t) {
      case vxtWideChar: p = &WideCharCopy; break;
      case vxtWideString: p = &WideCharToWideString; break;
      case vxtChar: p = &WideCharToChar; break;
      default: p = best ? &WideCharToAnsiText<false> : &WideCharToAnsiText<true>; break;
    }
  } else {
    switch (t) {
      case vxtChar: p = recode ? &CharRecode : &CharCopy; break;
      case vxtWideChar:
      case vxtWideString: p = best ? &CharToWide<false> : &CharToWide<true>; break;
      default:
        p = !recode ? &CharToAnsiText : best ? &CharRecodeText<false> : &CharRecodeText<true>;
        break;
    }
  }
  auto obj = MakeObject<C>(src, tgt, p, m);
  static_cast<C*>(obj.get())->Facts.Recode = recode;
  return obj;
}

}  // namespace

int32_t vxFieldMapperTextCopyLimit(TvxFieldMapperProc code, int32_t sourceLength, int32_t targetLength) {
  if (code != &AnsiToAnsi<vxtNullString, vxtNullString, false>::Copy) return -1;
  // As Copy reads the source (AnsiSource) and cuts to the target's room.
  return std::max(0, std::min(sourceLength - 1, TextCapacity(vxtNullString, targetLength)));
}

// ---- GetConverter of the classes ----------------------------------------------------------------
std::unique_ptr<TvxBaseFieldMapper> TvxShortStringToShortStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return AnsiToAnsiConverter<TvxShortStringToShortStringMapper, vxtShortString, vxtShortString>(
      sourceField, targetField, mapperDescriptor, method);
}
std::unique_ptr<TvxBaseFieldMapper> TvxShortStringToNullStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return AnsiToAnsiConverter<TvxShortStringToNullStringMapper, vxtShortString, vxtNullString>(
      sourceField, targetField, mapperDescriptor, method);
}
std::unique_ptr<TvxBaseFieldMapper> TvxNullStringToNullStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return AnsiToAnsiConverter<TvxNullStringToNullStringMapper, vxtNullString, vxtNullString>(
      sourceField, targetField, mapperDescriptor, method);
}
std::unique_ptr<TvxBaseFieldMapper> TvxNullStringToShortStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return AnsiToAnsiConverter<TvxNullStringToShortStringMapper, vxtNullString, vxtShortString>(
      sourceField, targetField, mapperDescriptor, method);
}

std::unique_ptr<TvxBaseFieldMapper> TvxWideStringToAnsiStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  TvxFieldType t = targetField->GetFieldType();
  if (sourceField->GetFieldType() != vxtWideString || (t != vxtShortString && t != vxtNullString)) return nullptr;
  bool trim = sourceField->GetDecimals() == 0 && targetField->GetDecimals() > 0;
  bool best = vxIsBestFit(mapperDescriptor);
  TvxFieldMapperProc p;
  if (t == vxtShortString)
    p = trim ? (best ? &WideToAnsiR<vxtShortString, true>::Best : &WideToAnsiR<vxtShortString, true>::Check)
             : (best ? &WideToAnsiR<vxtShortString, false>::Best : &WideToAnsiR<vxtShortString, false>::Check);
  else
    p = trim ? (best ? &WideToAnsiR<vxtNullString, true>::Best : &WideToAnsiR<vxtNullString, true>::Check)
             : (best ? &WideToAnsiR<vxtNullString, false>::Best : &WideToAnsiR<vxtNullString, false>::Check);
  return MakeObject<TvxWideStringToAnsiStringMapper>(sourceField, targetField, p, method);
}

std::unique_ptr<TvxBaseFieldMapper> TvxAnsiStringToWideStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  TvxFieldType s = sourceField->GetFieldType();
  if ((s != vxtShortString && s != vxtNullString) || targetField->GetFieldType() != vxtWideString) return nullptr;
  bool trim = sourceField->GetDecimals() == 0 && targetField->GetDecimals() > 0;
  bool best = vxIsBestFit(mapperDescriptor);
  TvxFieldMapperProc p;
  if (s == vxtShortString)
    p = trim ? (best ? &AnsiToWideR<vxtShortString, true>::Run<false> : &AnsiToWideR<vxtShortString, true>::Run<true>)
             : (best ? &AnsiToWideR<vxtShortString, false>::Run<false>
                     : &AnsiToWideR<vxtShortString, false>::Run<true>);
  else
    p = trim ? (best ? &AnsiToWideR<vxtNullString, true>::Run<false> : &AnsiToWideR<vxtNullString, true>::Run<true>)
             : (best ? &AnsiToWideR<vxtNullString, false>::Run<false> : &AnsiToWideR<vxtNullString, false>::Run<true>);
  return MakeObject<TvxAnsiStringToWideStringMapper>(sourceField, targetField, p, method);
}

// The object is made for every pair (not only for a shorter target): the
// routine reads the source within the source field's length.
std::unique_ptr<TvxBaseFieldMapper> TvxWideStringToWideStringMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  if (sourceField->GetFieldType() != vxtWideString || targetField->GetFieldType() != vxtWideString) return nullptr;
  bool trim = sourceField->GetDecimals() == 0 && targetField->GetDecimals() > 0;
  bool check = !vxIsBestFit(mapperDescriptor) && targetField->GetLength() < sourceField->GetLength();
  TvxFieldMapperProc p = trim ? (check ? &WideToWideR<true>::Run<true> : &WideToWideR<true>::Run<false>)
                              : (check ? &WideToWideR<false>::Run<true> : &WideToWideR<false>::Run<false>);
  return MakeObject<TvxWideStringToWideStringMapper>(sourceField, targetField, p, method);
}

std::unique_ptr<TvxBaseFieldMapper> TvxCharMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return CharConverter<TvxCharMapper, false>(sourceField, targetField, mapperDescriptor, method);
}
std::unique_ptr<TvxBaseFieldMapper> TvxWideCharMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  return CharConverter<TvxWideCharMapper, true>(sourceField, targetField, mapperDescriptor, method);
}
