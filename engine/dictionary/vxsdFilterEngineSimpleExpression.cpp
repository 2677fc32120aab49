// Simple-expression filters.
#include "vxsdFilterEngineSimpleExpression.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "vxllBytes.h"
#include "vxllMemory.h"
#include "vxosNls.h"
#include "vxsdFmtBcd.h"
#include "vxsdConst.h"

namespace {

// ---- Little-endian reads (the tree and record bytes carry no alignment) ----
constexpr auto U16 = &vxll::GetU16;
constexpr auto U32 = &vxll::GetU32;
constexpr auto U64 = &vxll::GetU64;
constexpr auto F32 = &vxll::Load<float>;
constexpr auto F64 = &vxll::Load<double>;
// 80-bit extended float: 64-bit mantissa with explicit integer bit, 15-bit
// exponent (bias 16383) and the sign.
long double F80(const uint8_t* p) {
  uint64_t mant = U64(p);
  uint16_t se = U16(p + 8);
  int exp = se & 0x7FFF;
  long double v;
  if (exp == 0x7FFF)
    v = (mant << 1) == 0 ? HUGE_VALL : std::nanl("");
  else if (exp == 0)
    v = std::ldexp(static_cast<long double>(mant), -16382 - 63);
  else
    v = std::ldexp(static_cast<long double>(mant), exp - 16383 - 63);
  return (se & 0x8000) ? -v : v;
}

// ---- Tree layout -----------------------------------------------------------
constexpr uint32_t kHeaderSize = 10;

enum : uint32_t {
  ncUnary = 1,
  ncBinary = 2,
  ncCompare = 3,
  ncField = 4,
  ncConst = 5,
  ncContinue = 7,
};

enum : uint32_t {
  opIsBlank = 1,
  opNotBlank = 2,
  opEq = 3,
  opNe = 4,
  opGt = 5,
  opLt = 6,
  opGe = 7,
  opLe = 8,
  opNot = 9,
  opAnd = 10,
  opOr = 11,
  opLike = 30,
};

// Constant data type codes.
enum : uint16_t {
  ctString = 1,
  ctDate = 2,
  ctBoolean = 4,
  ctInt16 = 5,
  ctInt32 = 6,
  ctFloat = 7,
  ctTime = 10,
  ctTimeStamp = 11,
  ctWord16 = 12,
  ctWord32 = 13,
  ctFloat80 = 14,
  ctInt64 = 18,
};

// Bytes a constant of a known type needs at least; 0 for other types.
uint32_t ConstWidth(uint16_t type) {
  switch (type) {
    case ctString: return 1;
    case ctBoolean:
    case ctInt16:
    case ctWord16: return 2;
    case ctDate:
    case ctInt32:
    case ctTime:
    case ctWord32: return 4;
    case ctFloat:
    case ctTimeStamp:
    case ctInt64: return 8;
    case ctFloat80: return 10;
    default: return 0;
  }
}

// Size of each node class; 8 (the header) for classes the engine does not read.
uint32_t NodeSize(uint32_t cls) {
  switch (cls) {
    case ncUnary:
    case ncContinue: return 10;
    case ncBinary:
    case ncField: return 12;
    case ncConst: return 14;
    case ncCompare: return 16;
    default: return 8;
  }
}

// ---- Tree check -----------------------------------------------------------------------
class TvxTreeChecker {
 public:
  TvxTreeChecker(const uint8_t* bytes, uint32_t limit, uint32_t nodeStart, uint32_t poolStart)
      : bytes_(bytes), limit_(limit), nodeStart_(nodeStart), poolStart_(poolStart), state_(limit, 0),
        height_(limit, 0) {}

  // Checks the node at `off` reached at `depth` (the root has depth 1).
  bool Node(uint32_t off, int depth) {
    if (depth > vxMaxFilterExprDepth) return Fail("nodes nest deeper than %d levels", vxMaxFilterExprDepth);
    uint32_t abs = nodeStart_ + off;
    if (abs + 8 > limit_) return Fail("node offset %u lies outside the tree", off);
    if (state_[abs] == kOnPath) return Fail("node at offset %u refers back to itself", off);
    if (state_[abs] == kDone) {
      if (depth - 1 + height_[abs] > vxMaxFilterExprDepth)
        return Fail("nodes nest deeper than %d levels", vxMaxFilterExprDepth);
      return true;
    }
    const uint8_t* n = bytes_ + abs;
    uint32_t cls = U32(n);
    if (abs + NodeSize(cls) > limit_) return Fail("node at offset %u runs past the end of the tree", off);
    state_[abs] = kOnPath;
    int height = 0;
    auto child = [&](uint32_t childOff) {
      if (!Node(childOff, depth + 1)) return false;
      height = std::max(height, static_cast<int>(height_[nodeStart_ + childOff]));
      return true;
    };
    switch (cls) {
      case ncUnary:
        if (!child(U16(n + 8))) return false;
        break;
      case ncBinary:
        if (!child(U16(n + 8)) || !child(U16(n + 10))) return false;
        break;
      case ncCompare:
        if (!child(U16(n + 12)) || !child(U16(n + 14))) return false;
        break;
      case ncField:
        if (!Terminated(U16(n + 10))) return Fail("field name of the node at offset %u runs past the tree", off);
        break;
      case ncConst: {
        uint16_t type = U16(n + 8), size = U16(n + 10), at = U16(n + 12);
        if (poolStart_ + at + size > limit_) return Fail("constant of the node at offset %u lies outside the tree", off);
        if (size < ConstWidth(type)) return Fail("constant of the node at offset %u is too short for its type", off);
        if (type == ctString && !Terminated(at))
          return Fail("text constant of the node at offset %u runs past the tree", off);
        break;
      }
      default: break;
    }
    state_[abs] = kDone;
    height_[abs] = static_cast<uint16_t>(height + 1);
    return true;
  }

  const std::string& Reason() const { return reason_; }

 private:
  static constexpr uint8_t kOnPath = 1;
  static constexpr uint8_t kDone = 2;

  // A zero-terminated literal at pool offset `at` ends inside the tree.
  bool Terminated(uint32_t at) const {
    uint32_t p = poolStart_ + at;
    if (p >= limit_) return false;
    return std::memchr(bytes_ + p, 0, limit_ - p) != nullptr;
  }
  bool Fail(const char* fmt, unsigned value) {
    reason_ = vxFormat(fmt, value);
    return false;
  }
  bool Fail(const char* fmt, int value) {
    reason_ = vxFormat(fmt, value);
    return false;
  }

  const uint8_t* bytes_;
  uint32_t limit_, nodeStart_, poolStart_;
  std::vector<uint8_t> state_;    // per byte offset of the tree: visit state of a node starting there
  std::vector<uint16_t> height_;  // levels of the checked subtree starting there
  std::string reason_;
};

// ---- Values ---------------------------------------------------------------------------
enum class TvxValueKind : uint8_t { None, Constant, Field };

// A value slot: what an operand yields.
struct TvxExprValue {
  uint16_t Type = 0;  // constant type code, or the field's TvxFieldType
  int32_t Size = 0;
  const uint8_t* Data = nullptr;
  bool IsNull = false;
  TvxValueKind Kind = TvxValueKind::None;

  bool IsConst() const { return Kind == TvxValueKind::Constant; }
  bool IsField(TvxFieldType t) const { return Kind == TvxValueKind::Field && Type == t; }
};

// Bytes of a value that may be read: a constant's size (checked against the
// tree), a field's size but never more than the field's stored length.
int32_t ByteSpan(const TvxExprValue& v) {
  if (v.Size <= 0) return 0;
  if (v.IsConst()) return v.Size;
  if (v.Type > vxtLastFieldType) return 0;
  int32_t units = v.Size, decimals = 0;
  bool required = false;
  int32_t stored = vxCalcFieldLength(static_cast<TvxFieldType>(v.Type), units, decimals, required);
  return std::min(v.Size, std::max(stored, 0));
}

enum class TvxFamily { Text, DateTime, Boolean, Integer, Float, Bytes };

TvxFamily FamilyOf(const TvxExprValue& v) {
  if (v.IsConst()) {
    switch (v.Type) {
      case ctString: return TvxFamily::Text;
      case ctDate:
      case ctTime:
      case ctTimeStamp: return TvxFamily::DateTime;
      case ctBoolean: return TvxFamily::Boolean;
      case ctInt16:
      case ctInt32:
      case ctWord16:
      case ctWord32:
      case ctInt64: return TvxFamily::Integer;
      case ctFloat:
      case ctFloat80: return TvxFamily::Float;
      default: return TvxFamily::Bytes;
    }
  }
  switch (v.Type) {
    case vxtBoolean: return TvxFamily::Boolean;
    case vxtChar:
    case vxtWideChar:
    case vxtShortString:
    case vxtNullString:
    case vxtWideString:
    case vxtGuid: return TvxFamily::Text;
    case vxtByte:
    case vxtWord16:
    case vxtWord32:
    case vxtInt8:
    case vxtInt16:
    case vxtInt32:
    case vxtInt64:
    case vxtAutoInc:
    case vxtRecRev: return TvxFamily::Integer;
    case vxtSingle:
    case vxtDouble:
    case vxtExtended:
    case vxtCurrency:
    case vxtBCD:
    case vxtFmtBCD: return TvxFamily::Float;
    case vxtDate:
    case vxtTime:
    case vxtDateTime:
    case vxtInterval: return TvxFamily::DateTime;
    default: return TvxFamily::Bytes;
  }
}

bool AsInteger(const TvxExprValue& v, int64_t& out) {
  const uint8_t* d = v.Data;
  if (v.IsConst()) {
    switch (v.Type) {
      case ctInt16: out = static_cast<int16_t>(U16(d)); return true;
      case ctInt32: out = static_cast<int32_t>(U32(d)); return true;
      case ctWord16: out = U16(d); return true;
      case ctWord32: out = U32(d); return true;
      case ctInt64: out = static_cast<int64_t>(U64(d)); return true;
      default: return false;
    }
  }
  switch (v.Type) {
    case vxtByte: out = d[0]; return true;
    case vxtWord16: out = U16(d); return true;
    case vxtWord32:
    case vxtAutoInc:
    case vxtRecRev: out = U32(d); return true;
    case vxtInt8: out = static_cast<int8_t>(d[0]); return true;
    case vxtInt16: out = static_cast<int16_t>(U16(d)); return true;
    case vxtInt32: out = static_cast<int32_t>(U32(d)); return true;
    case vxtInt64: out = static_cast<int64_t>(U64(d)); return true;
    default: return false;
  }
}

// An FmtBCD field (its first bytes of the 34-byte BCD record) as a float.
// A record that is not a valid BCD (for example all zeroes) cannot be compared.
bool FmtBcdFieldToFloat(const uint8_t* data, int32_t length, long double& out) {
  TvxBcd bcd;
  std::memcpy(&bcd, data, static_cast<size_t>(std::clamp<int32_t>(length, 0, sizeof bcd)));
  try {
    out = vxBcdToDouble(bcd);
  } catch (const EvxBaseException&) {
    return false;
  }
  return true;
}

bool AsFloat(const TvxExprValue& v, long double& out) {
  const uint8_t* d = v.Data;
  if (v.IsConst()) {
    switch (v.Type) {
      case ctFloat: out = F64(d); return true;
      case ctFloat80: out = F80(d); return true;
      default: return false;
    }
  }
  switch (v.Type) {
    case vxtSingle: out = F32(d); return true;
    case vxtDouble: out = F64(d); return true;
    case vxtExtended: out = F80(d); return true;
    case vxtCurrency:
    case vxtBCD: out = static_cast<long double>(static_cast<int64_t>(U64(d))) / 10000.0L; return true;
    case vxtFmtBCD: return FmtBcdFieldToFloat(d, ByteSpan(v), out);
    default: return false;
  }
}

constexpr double kMsPerDay = 86400000.0;
constexpr double kTimeDay = 693594.0;  // a time of day counts as that time on this day

bool AsDateTime(const TvxExprValue& v, double& out) {
  const uint8_t* d = v.Data;
  bool c = v.IsConst();
  if ((c && v.Type == ctDate) || v.IsField(vxtDate)) {
    out = static_cast<int32_t>(U32(d)) * kMsPerDay;
    return true;
  }
  if ((c && v.Type == ctTime) || v.IsField(vxtTime)) {
    out = kTimeDay * kMsPerDay + static_cast<int32_t>(U32(d));
    return true;
  }
  if ((c && v.Type == ctTimeStamp) || v.IsField(vxtDateTime) || v.IsField(vxtInterval)) {
    out = F64(d);
    return true;
  }
  return false;
}

bool AsBoolean(const TvxExprValue& v, bool& out) {
  if (v.IsConst() && v.Type == ctBoolean) {
    out = U16(v.Data) != 0;
    return true;
  }
  if (v.IsField(vxtBoolean)) {
    out = v.Data[0] != 0;
    return true;
  }
  return false;
}

// Three-way order of two floats, equal within a relative tolerance; false
// when either is not a number.
template <class F>
bool CompareWithin(F a, F b, F tolerance, int& r) {
  if (std::isnan(a) || std::isnan(b)) return false;
  if (a == b) {
    r = 0;
    return true;
  }
  F diff = std::fabs(a - b);
  F limit = std::max(std::min(std::fabs(a), std::fabs(b)) * tolerance, tolerance);
  r = diff <= limit ? 0 : (a < b ? -1 : 1);
  return true;
}

// ---- Text forms ---------------------------------------------------------------------
// 8-bit text with its length; converted texts are zero-terminated buffers
// from the engine's allocator, given back with the form.
class TvxTextForm {
 public:
  TvxTextForm() = default;
  ~TvxTextForm() { vxFreeMem(owned_); }
  TvxTextForm(const TvxTextForm&) = delete;
  TvxTextForm& operator=(const TvxTextForm&) = delete;

  void Set(const char* text, int32_t length) {
    text_ = text;
    length_ = length;
  }
  // Takes a buffer of `length` + 1 bytes from the engine's allocator.
  char* Allocate(int32_t length) {
    vxFreeMem(owned_);
    owned_ = static_cast<char*>(vxGetMem(static_cast<size_t>(length) + 1));
    owned_[length] = '\0';
    Set(owned_, length);
    return owned_;
  }
  const char* Text() const { return text_; }
  int32_t Length() const { return length_; }

 private:
  const char* text_ = "";
  int32_t length_ = 0;
  char* owned_ = nullptr;
};

// UTF-16 code units (unaligned, little-endian) to the default code page.
void WideToText(const uint8_t* data, int32_t units, TvxTextForm& out) {
  if (units <= 0) {
    out.Set("", 0);
    return;
  }
  auto* wide = static_cast<char16_t*>(vxGetMem(static_cast<size_t>(units) * sizeof(char16_t)));
  struct Release {
    void* p;
    ~Release() { vxFreeMem(p); }
  } release{wide};
  for (int32_t i = 0; i < units; ++i) wide[i] = static_cast<char16_t>(U16(data + 2 * i));
  int need = vxos::WideCharToMultiByte(vxos::CP_ACP, 0, wide, units, nullptr, 0);
  if (need <= 0) vxRaiseLastOSError("ConvertStringValue", vxec::OSError);
  char* text = out.Allocate(need);
  if (vxos::WideCharToMultiByte(vxos::CP_ACP, 0, wide, units, text, need) != need)
    vxRaiseLastOSError("ConvertStringValue", vxec::OSError);
}

bool ToText(const TvxExprValue& v, TvxTextForm& out) {
  const uint8_t* d = v.Data;
  if (v.IsConst()) {
    if (v.Type != ctString) return false;
    // The tree check saw the terminator inside the tree.
    out.Set(reinterpret_cast<const char*>(d), static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(d))));
    return true;
  }
  switch (v.Type) {
    case vxtChar:
    case vxtShortString: out.Set(reinterpret_cast<const char*>(d), ByteSpan(v)); return true;
    case vxtNullString:
      out.Set(reinterpret_cast<const char*>(d),
              static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(d), static_cast<size_t>(std::max(v.Size, 0)))));
      return true;
    case vxtWideChar: WideToText(d, 1, out); return true;
    case vxtWideString: {
      int32_t units = 0;
      while (units < v.Size && U16(d + 2 * units) != 0) ++units;
      WideToText(d, units, out);
      return true;
    }
    case vxtGuid: {
      TvxGuid g;
      g.D1 = U32(d);
      g.D2 = U16(d + 4);
      g.D3 = U16(d + 6);
      std::memcpy(g.D4, d + 8, 8);
      std::string s = g.ToString();
      std::memcpy(out.Allocate(static_cast<int32_t>(s.size())), s.data(), s.size());
      return true;
    }
    default: return false;
  }
}

int CollationToOrder(int c) { return c - vxos::CSTR_EQUAL; }

// The text comparison; false when the collation fails.
bool CompareTexts(const TvxTextForm& a, const TvxTextForm& b, bool like, uint32_t op, int32_t partial, bool ignoreCase,
                  int& r) {
  if (like) {
    // Plain substring search up to the terminators; no wildcards, no partial length.
    int32_t la = static_cast<int32_t>(strnlen(a.Text(), static_cast<size_t>(a.Length())));
    int32_t lb = static_cast<int32_t>(strnlen(b.Text(), static_cast<size_t>(b.Length())));
    TvxTextForm lowA, lowB;
    std::string_view sa(a.Text(), static_cast<size_t>(la)), sb(b.Text(), static_cast<size_t>(lb));
    if (ignoreCase) {
      char* pa = lowA.Allocate(la);
      std::memcpy(pa, sa.data(), sa.size());
      vxos::CharLowerBuffA(pa, static_cast<uint32_t>(la));
      char* pb = lowB.Allocate(lb);
      std::memcpy(pb, sb.data(), sb.size());
      vxos::CharLowerBuffA(pb, static_cast<uint32_t>(lb));
      sa = std::string_view(pa, static_cast<size_t>(la));
      sb = std::string_view(pb, static_cast<size_t>(lb));
    }
    r = sa.find(sb) != std::string_view::npos ? 0 : -1;
    return true;
  }
  int32_t la = a.Length(), lb = b.Length();
  if (partial > 0) {
    la = std::min(la, partial);
    lb = std::min(lb, partial);
  }
  std::string_view sa(a.Text(), static_cast<size_t>(la)), sb(b.Text(), static_cast<size_t>(lb));
  if (ignoreCase) {
    int c = vxos::CompareStringA(vxos::LOCALE_SYSTEM_DEFAULT, vxos::NORM_IGNORECASE, sa, sb);
    if (c == 0) return false;
    r = CollationToOrder(c);
  } else if (op == opEq || op == opNe) {
    if (la != lb)
      r = la < lb ? -1 : 1;
    else {
      int m = la ? std::memcmp(sa.data(), sb.data(), static_cast<size_t>(la)) : 0;
      r = m < 0 ? -1 : (m > 0 ? 1 : 0);
    }
  } else {
    int c = vxos::CompareStringA(vxos::LOCALE_SYSTEM_DEFAULT, 0, sa, sb);
    if (c == 0) return false;
    r = CollationToOrder(c);
  }
  return true;
}

// Both values not null; false when the right value cannot join the left
// value's family.
bool CompareValues(const TvxExprValue& a, const TvxExprValue& b, bool like, uint32_t op, int32_t partial,
                   bool ignoreCase, int& r) {
  switch (FamilyOf(a)) {
    case TvxFamily::Integer: {
      int64_t x, y;
      if (!AsInteger(a, x) || !AsInteger(b, y)) return false;
      r = x < y ? -1 : (x > y ? 1 : 0);
      return true;
    }
    case TvxFamily::Float: {
      long double x, y;
      if (!AsFloat(a, x) || !AsFloat(b, y)) return false;
      return CompareWithin<long double>(x, y, 1E-16L, r);
    }
    case TvxFamily::DateTime: {
      double x, y;
      if (!AsDateTime(a, x) || !AsDateTime(b, y)) return false;
      return CompareWithin<double>(x, y, 1E-12, r);
    }
    case TvxFamily::Boolean: {
      bool x, y;
      if (!AsBoolean(a, x) || !AsBoolean(b, y)) return false;
      r = x == y ? 0 : (x ? 1 : -1);
      return true;
    }
    case TvxFamily::Bytes: {
      int32_t n = std::min(ByteSpan(a), ByteSpan(b));
      int m = n > 0 ? std::memcmp(a.Data, b.Data, static_cast<size_t>(n)) : 0;
      r = m < 0 ? -1 : (m > 0 ? 1 : 0);
      return true;
    }
    case TvxFamily::Text: {
      TvxTextForm ta, tb;
      if (!ToText(a, ta) || !ToText(b, tb)) return false;
      return CompareTexts(ta, tb, like, op, partial, ignoreCase, r);
    }
  }
  return false;
}

// ---- Evaluation over a checked tree -----------------------------------------------
class TvxExprEvaluator {
 public:
  TvxExprEvaluator(const uint8_t* tree, IvxFieldsSource* source, const void* record)
      : nodes_(tree + U16(tree + 6)), pool_(tree + U16(tree + 8)), source_(source), record_(record) {}

  // Evaluates the node at `off`; fills `slot` (cleared first) when given.
  bool Node(uint32_t off, TvxExprValue* slot) {
    if (slot) *slot = TvxExprValue();
    const uint8_t* n = nodes_ + off;
    uint32_t op = U32(n + 4);
    switch (U32(n)) {
      case ncUnary: {
        TvxExprValue v;
        if (Node(U16(n + 8), &v)) {
          if (op == opIsBlank) return v.IsNull;
          if (op == opNotBlank) return !v.IsNull;
          return false;
        }
        return op == opNot;
      }
      case ncBinary:
        if (op == opAnd) return Node(U16(n + 8), nullptr) && Node(U16(n + 10), nullptr);
        if (op == opOr) return Node(U16(n + 8), nullptr) || Node(U16(n + 10), nullptr);
        return Compare(op, 0, false, U16(n + 8), U16(n + 10));
      case ncCompare: return Compare(op, U16(n + 10), U16(n + 8) != 0, U16(n + 12), U16(n + 14));
      case ncField: {
        int32_t number = U16(n + 8);
        if (!source_) return false;
        if (!slot) return number >= 1 && number <= source_->FieldCount();
        TvxFieldType type = vxtBoolean;
        int32_t size = 0;
        bool isNull = true;
        const uint8_t* data = nullptr;
        // The tree check saw the name's terminator inside the tree.
        std::string_view name(reinterpret_cast<const char*>(pool_ + U16(n + 10)));
        bool ok = source_->GetFieldData(number - 1, name, record_, type, size, isNull, data);
        slot->Type = type;
        slot->Size = size;
        slot->IsNull = isNull;
        slot->Data = data;
        slot->Kind = TvxValueKind::Field;
        return ok;
      }
      case ncConst:
        if (!slot) return false;
        slot->Type = U16(n + 8);
        slot->Size = U16(n + 10);
        slot->Data = pool_ + U16(n + 12);
        slot->IsNull = false;
        slot->Kind = TvxValueKind::Constant;
        return true;
      case ncContinue: return U16(n + 8) != 0;
      default: return false;
    }
  }

 private:
  bool Compare(uint32_t op, int32_t partial, bool ignoreCase, uint32_t left, uint32_t right) {
    TvxExprValue a, b;
    if (!Node(left, &a) || !Node(right, &b)) return false;
    if (a.Kind == TvxValueKind::None || b.Kind == TvxValueKind::None) return false;
    int r;
    if (a.IsNull && b.IsNull)
      r = 0;
    else if (a.IsNull)
      r = -1;
    else if (b.IsNull)
      r = 1;
    else {
      if (!a.Data || !b.Data) return false;
      if (!CompareValues(a, b, op == opLike, op, partial, ignoreCase, r)) return false;
    }
    switch (op) {
      case opEq:
      case opLike: return r == 0;
      case opNe: return r != 0;
      case opGt: return r > 0;
      case opLt: return r < 0;
      case opGe: return r >= 0;
      case opLe: return r <= 0;
      default: return false;
    }
  }

  const uint8_t* nodes_;
  const uint8_t* pool_;
  IvxFieldsSource* source_;
  const void* record_;
};

}  // namespace

// ---- TvxCANExpr ---------------------------------------------------------------------
TvxCANExpr::TvxCANExpr(TvxDynByteArray bytes) {
  if (!bytes.empty()) bytes_ = std::make_shared<const TvxDynByteArray>(std::move(bytes));
}

TvxCANExpr TvxCANExpr::FromTree(const void* tree) {
  if (!tree) return TvxCANExpr();
  auto* p = static_cast<const uint8_t*>(tree);
  uint16_t size = U16(p + 2);
  return TvxCANExpr(TvxDynByteArray(p, p + size));
}

std::string vxCheckCANExpr(const uint8_t* bytes, int32_t size) {
  if (size <= 0) return {};
  if (static_cast<uint32_t>(size) < kHeaderSize) return vxFormat("the tree is shorter than its header (%d bytes)", size);
  uint32_t declared = U16(bytes + 2);
  if (declared < kHeaderSize) return vxFormat("the tree declares a size of %u bytes", declared);
  if (declared > static_cast<uint32_t>(size))
    return vxFormat("the tree declares %u bytes but holds only %d", declared, size);
  uint32_t nodeStart = U16(bytes + 6), poolStart = U16(bytes + 8);
  if (nodeStart < kHeaderSize || nodeStart >= declared)
    return vxFormat("the node area start %u lies outside the tree", nodeStart);
  if (poolStart > declared) return vxFormat("the literal pool start %u lies outside the tree", poolStart);
  TvxTreeChecker checker(bytes, declared, nodeStart, poolStart);
  if (!checker.Node(0, 1)) return checker.Reason();
  return {};
}

// ---- Descriptors --------------------------------------------------------------------
TvxBaseSimpleExpressionFilterDescriptor::TvxBaseSimpleExpressionFilterDescriptor(const void* tree)
    : expression_(TvxCANExpr::FromTree(tree)) {}

int32_t TvxBaseSimpleExpressionFilterDescriptor::SaveToStream(TvxStream* stream) {
  if (expression_.Size() > 0xFFFF || text_.size() > 0xFFFF)
    throw EvxBaseSimpleExpressionFilterDescriptorException::CreateCode(vxec::InvalidParameter);
  fdWriteClassName(stream);
  uint8_t version = text_.empty() ? 1 : 2;
  stream->WriteBuffer(&version, 1);
  uint8_t e[2] = {static_cast<uint8_t>(expression_.Size()), static_cast<uint8_t>(expression_.Size() >> 8)};
  stream->WriteBuffer(e, 2);
  if (expression_.Size() > 0) stream->WriteBuffer(expression_.Data(), expression_.Size());
  if (version == 2) {
    uint8_t t[2] = {static_cast<uint8_t>(text_.size()), static_cast<uint8_t>(text_.size() >> 8)};
    stream->WriteBuffer(t, 2);
    stream->WriteBuffer(text_.data(), static_cast<int32_t>(text_.size()));
  }
  return 0;
}

void TvxBaseSimpleExpressionFilterDescriptor::sefdReadBody(TvxStream* stream) {
  uint8_t version = 0;
  if (stream->Read(&version, 1) < 1 || (version != 1 && version != 2))
    throw EvxSimpleExpressionFilterDescriptorException::CreateCode(vxec::IncompatibleStream);
  uint8_t e[2];
  stream->ReadBuffer(e, 2);
  TvxDynByteArray bytes(U16(e));
  if (!bytes.empty()) stream->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  expression_ = TvxCANExpr(std::move(bytes));
  text_.clear();
  if (version == 2) {
    uint8_t t[2];
    if (stream->Read(t, 2) < 2) throw EvxSimpleExpressionFilterDescriptorException::CreateCode(vxec::IncompatibleStream);
    std::string text(U16(t), '\0');
    if (!text.empty() && stream->Read(text.data(), static_cast<int32_t>(text.size())) < static_cast<int32_t>(text.size()))
      throw EvxSimpleExpressionFilterDescriptorException::CreateCode(vxec::IncompatibleStream);
    text_ = std::move(text);
  }
}

TvxBaseFilterDescriptor* TvxSimpleExpressionFilterDescriptor::CreateFromStream(TvxStream* stream) {
  std::unique_ptr<TvxSimpleExpressionFilterDescriptor> d(new TvxSimpleExpressionFilterDescriptor(nullptr));
  d->sefdReadBody(stream);
  return d.release();
}

// ---- Engines ------------------------------------------------------------------------
TvxBaseSimpleExpressionFilterEngine::TvxBaseSimpleExpressionFilterEngine(TvxBaseFilterDescriptor* descriptor,
                                                                         IvxFieldsSource* fieldsSource)
    : TvxBaseFilterEngine(descriptor, fieldsSource) {
  if (descriptor && descriptor->InheritsFrom(TvxBaseSimpleExpressionFilterDescriptor::ClassInfo()))
    expression_ = static_cast<TvxBaseSimpleExpressionFilterDescriptor*>(descriptor)->GetExpression();
  std::string reason = vxCheckCANExpr(expression_.Data(), expression_.Size());
  if (!reason.empty())
    throw EvxBaseFilterEngineException::CreateCodeFmt(vxec::InvalidFilter, "Invalid Filter: %s", reason.c_str());
}

TvxBaseFilterDescriptor* TvxBaseSimpleExpressionFilterEngine::GetDescriptor() {
  return new TvxSimpleExpressionFilterDescriptor(expression_);
}

bool TvxBaseSimpleExpressionFilterEngine::MatchRecord(const void* recordBuffer) {
  if (!GetActive() || expression_.Empty()) return true;
  TvxExprEvaluator evaluator(expression_.Data(), GetFieldsSource(), recordBuffer);
  return evaluator.Node(0, nullptr);
}

void vxsdFilterEngineSimpleExpressionStartup() {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TvxSimpleExpressionFilterDescriptor>(
      {}, &TvxSimpleExpressionFilterDescriptor::CreateFromStream);
  TvxBaseRegisterableEngine::RegisterEngine<TvxSimpleExpressionFilterEngine>();
}

void vxsdFilterEngineSimpleExpressionShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxSimpleExpressionFilterEngine>();
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxSimpleExpressionFilterDescriptor>();
}
