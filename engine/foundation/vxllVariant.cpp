// The Variant: a tagged value of the kinds the engine exchanges with its callers.
#include "vxllVariant.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "vxosNls.h"

namespace {

std::u16string Widen(const std::string& s) {
  if (s.empty()) return std::u16string();
  std::u16string out(s.size() * 2 + 2, u'\0');
  int n = vxos::MultiByteToWideChar(vxos::CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(),
                                    static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string Narrow(const std::u16string& s) {
  if (s.empty()) return std::string();
  // One conversion into room for the longest result a short text can take
  // (three bytes a unit); only a text that needs more is measured first.
  if (s.size() <= 4096) {
    std::string out(s.size() * 3, '\0');
    const int n = vxos::WideCharToMultiByte(vxos::CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(),
                                            static_cast<int>(out.size()));
    if (n > 0) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
  }
  int n = vxos::WideCharToMultiByte(vxos::CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) vxos::WideCharToMultiByte(vxos::CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Ascii(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

bool SameNoCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string Trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

// ---- Construction -----------------------------------------------------------------

TvxVariant TvxVariant::Null() {
  TvxVariant v;
  v.type_ = vxvtNull;
  return v;
}

TvxVariant TvxVariant::Smallint(int16_t x) {
  TvxVariant v;
  v.type_ = vxvtSmallint;
  v.int_ = x;
  return v;
}

TvxVariant TvxVariant::ShortInt(int8_t x) {
  TvxVariant v;
  v.type_ = vxvtShortInt;
  v.int_ = x;
  return v;
}

TvxVariant TvxVariant::Byte(uint8_t x) {
  TvxVariant v;
  v.type_ = vxvtByte;
  v.int_ = x;
  return v;
}

TvxVariant TvxVariant::Word(uint16_t x) {
  TvxVariant v;
  v.type_ = vxvtWord;
  v.int_ = x;
  return v;
}

TvxVariant TvxVariant::LongWord(uint32_t x) {
  TvxVariant v;
  v.type_ = vxvtLongWord;
  v.int_ = x;
  return v;
}

TvxVariant TvxVariant::Single(float x) {
  TvxVariant v;
  v.type_ = vxvtSingle;
  v.float_ = x;
  return v;
}

TvxVariant TvxVariant::Currency(int64_t count) {
  TvxVariant v;
  v.type_ = vxvtCurrency;
  v.int_ = count;
  return v;
}

TvxVariant TvxVariant::Date(TvxDateTime x) {
  TvxVariant v;
  v.type_ = vxvtDate;
  v.float_ = x;
  return v;
}

TvxVariant TvxVariant::AnsiString(const std::string& x) {
  TvxVariant v;
  v.type_ = vxvtString;
  v.ansi_ = x;
  return v;
}

TvxVariant TvxVariant::ByteArray(const std::vector<uint8_t>& bytes, int32_t lowBound) {
  TvxVariant v;
  v.type_ = vxvtByteArray;
  v.bytes_ = bytes;
  v.low_ = lowBound;
  return v;
}

TvxVariant TvxVariant::FmtBcd(const TvxBcd& x) {
  TvxVariant v;
  v.type_ = vxvtFmtBcd;
  v.bcd_ = x;
  return v;
}

TvxVariant TvxVariant::VariantArray(std::vector<TvxVariant> items) {
  TvxVariant v;
  v.type_ = vxvtVariantArray;
  v.items_ = std::move(items);
  v.low_ = 0;
  return v;
}

bool TvxVariant::IsNumeric() const {
  return (type_ >= vxvtSmallint && type_ <= vxvtCurrency) || (type_ >= vxvtShortInt && type_ <= vxvtInt64);
}

const char* TvxVariant::TypeName(TvxVarType type) {
  switch (type) {
    case vxvtEmpty: return "Empty";
    case vxvtNull: return "Null";
    case vxvtSmallint: return "Smallint";
    case vxvtInteger: return "Integer";
    case vxvtSingle: return "Single";
    case vxvtDouble: return "Double";
    case vxvtCurrency: return "Currency";
    case vxvtDate: return "Date";
    case vxvtOleStr: return "OleStr";
    case vxvtBoolean: return "Boolean";
    case vxvtShortInt: return "ShortInt";
    case vxvtByte: return "Byte";
    case vxvtWord: return "Word";
    case vxvtLongWord: return "LongWord";
    case vxvtInt64: return "Int64";
    case vxvtString: return "String";
    case vxvtFmtBcd: return "FMTBcd";
    case vxvtByteArray: return "Array Byte";
    case vxvtVariantArray: return "Array Variant";
    default: return "Unknown";
  }
}

void TvxVariant::vaCastError(TvxVarType target) const {
  throw EvxVariantTypeCastError::CreateMsgFmt("Could not convert variant of type (%s) into type (%s)", TypeName(type_),
                                              TypeName(target));
}

void TvxVariant::vaOverflow(TvxVarType target) const {
  throw EvxVariantOverflowError::CreateMsgFmt("Overflow while converting variant of type (%s) into type (%s)",
                                              TypeName(type_), TypeName(target));
}

// ---- Conversions ------------------------------------------------------------------------

bool TvxVariant::AsBoolean() const {
  switch (type_) {
    case vxvtEmpty: return false;
    case vxvtSmallint: case vxvtInteger: case vxvtBoolean: case vxvtShortInt: case vxvtByte:
    case vxvtWord: case vxvtLongWord: case vxvtInt64: case vxvtCurrency:
      return int_ != 0;
    case vxvtSingle: case vxvtDouble: case vxvtDate:
      return float_ != 0;
    case vxvtOleStr: case vxvtString: {
      std::string s = Trimmed(type_ == vxvtString ? ansi_ : Ascii(wide_));
      if (SameNoCase(s, "True")) return true;
      if (SameNoCase(s, "False")) return false;
      double d;
      if (vxTryStrToFloat(s, d, vxGlobalFormatSettings())) return d != 0;
      vaCastError(vxvtBoolean);
    }
    case vxvtFmtBcd: {
      TvxBcd zero = vxBcdZero();
      return vxBcdCompareImpl(bcd_, zero) != 0;
    }
    default:
      vaCastError(vxvtBoolean);
  }
}

int64_t TvxVariant::AsInt64() const { return vaToInt64(vxvtInt64); }

int64_t TvxVariant::vaToInt64(TvxVarType target) const {
  switch (type_) {
    case vxvtEmpty: return 0;
    case vxvtSmallint: case vxvtInteger: case vxvtBoolean: case vxvtShortInt: case vxvtByte:
    case vxvtWord: case vxvtLongWord: case vxvtInt64:
      return int_;
    case vxvtCurrency: {
      // Ten-thousandths to units, halves to even.
      int64_t q = int_ / 10000, r = int_ % 10000;
      int64_t twice = (r < 0 ? -r : r) * 2;
      if (twice > 10000 || (twice == 10000 && (q & 1))) q += int_ < 0 ? -1 : 1;
      return q;
    }
    case vxvtSingle: case vxvtDouble: case vxvtDate: {
      int64_t r;
      if (!vxTryRound(float_, r)) vaOverflow(target);
      return r;
    }
    case vxvtOleStr: case vxvtString: {
      std::string s = type_ == vxvtString ? ansi_ : Ascii(wide_);
      int64_t r;
      if (vxTryStrToInt64(Trimmed(s), r)) return r;
      double d;
      if (!vxTryStrToFloat(s, d, vxGlobalFormatSettings())) vaCastError(target);
      if (!vxTryRound(d, r)) vaOverflow(target);
      return r;
    }
    case vxvtFmtBcd: {
      int64_t c;
      if (!vxBcdToCurrImpl(bcd_, c)) vaOverflow(target);
      return Currency(c).vaToInt64(target);
    }
    default:
      vaCastError(target);
  }
}

int32_t TvxVariant::AsInteger() const {
  int64_t v = vaToInt64(vxvtInteger);
  if (v < INT32_MIN || v > INT32_MAX) {
    // An unsigned 32-bit kind keeps its bits, as the class library does.
    if (type_ == vxvtLongWord) return static_cast<int32_t>(static_cast<uint32_t>(v));
    vaOverflow(vxvtInteger);
  }
  return static_cast<int32_t>(v);
}

double TvxVariant::AsDouble() const {
  switch (type_) {
    case vxvtEmpty: return 0;
    case vxvtSmallint: case vxvtInteger: case vxvtBoolean: case vxvtShortInt: case vxvtByte:
    case vxvtWord: case vxvtLongWord: case vxvtInt64:
      return static_cast<double>(int_);
    case vxvtCurrency: return static_cast<double>(int_) / 10000.0;
    case vxvtSingle: case vxvtDouble: case vxvtDate: return float_;
    case vxvtOleStr: case vxvtString: {
      double d;
      if (!vxTryStrToFloat(type_ == vxvtString ? ansi_ : Ascii(wide_), d, vxGlobalFormatSettings()))
        vaCastError(vxvtDouble);
      return d;
    }
    case vxvtFmtBcd: return vxBcdToDouble(bcd_);
    default:
      vaCastError(vxvtDouble);
  }
}

int64_t TvxVariant::AsCurrency() const {
  switch (type_) {
    case vxvtEmpty: return 0;
    case vxvtCurrency: return int_;
    case vxvtSmallint: case vxvtInteger: case vxvtBoolean: case vxvtShortInt: case vxvtByte:
    case vxvtWord: case vxvtLongWord: case vxvtInt64: {
      int64_t r;
      if (__builtin_mul_overflow(int_, static_cast<int64_t>(10000), &r)) vaOverflow(vxvtCurrency);
      return r;
    }
    case vxvtSingle: case vxvtDouble: case vxvtDate: {
      int64_t r;
      if (!vxTryRound(float_ * 10000.0, r)) vaOverflow(vxvtCurrency);
      return r;
    }
    case vxvtOleStr: case vxvtString: {
      std::string s = type_ == vxvtString ? ansi_ : Ascii(wide_);
      int64_t r;
      if (vxTryStrToCurr(s, r, vxGlobalFormatSettings())) return r;
      double d;
      if (vxTryStrToFloat(s, d, vxGlobalFormatSettings())) vaOverflow(vxvtCurrency);
      vaCastError(vxvtCurrency);
    }
    case vxvtFmtBcd: {
      int64_t r;
      if (!vxBcdToCurrImpl(bcd_, r)) vaOverflow(vxvtCurrency);
      return r;
    }
    default:
      vaCastError(vxvtCurrency);
  }
}

TvxDateTime TvxVariant::AsDateTime() const {
  switch (type_) {
    case vxvtOleStr: case vxvtString: {
      TvxDateTime d;
      if (!vxTryStrToDateTime(type_ == vxvtString ? ansi_ : Narrow(wide_), d, vxGlobalFormatSettings()))
        vaCastError(vxvtDate);
      return d;
    }
    case vxvtNull: case vxvtByteArray: case vxvtVariantArray:
      vaCastError(vxvtDate);
    default:
      if (type_ > vxvtInt64 && type_ != vxvtFmtBcd) vaCastError(vxvtDate);
      return AsDouble();
  }
}

std::u16string TvxVariant::AsOleStr() const {
  switch (type_) {
    case vxvtOleStr: return wide_;
    case vxvtString: return Widen(ansi_);
    default: return Widen(AsString());
  }
}

std::string TvxVariant::AsString() const {
  const TvxFormatSettings& fs = vxGlobalFormatSettings();
  switch (type_) {
    case vxvtEmpty: return std::string();
    case vxvtSmallint: case vxvtInteger: case vxvtShortInt: case vxvtByte:
    case vxvtWord: case vxvtLongWord: case vxvtInt64:
      return std::to_string(int_);
    case vxvtBoolean: return int_ ? "True" : "False";
    case vxvtCurrency: return vxCurrToStr(int_, fs);
    case vxvtSingle: case vxvtDouble: return vxFloatToStr(float_, fs);
    case vxvtDate: return vxDateTimeToStr(float_, fs);
    case vxvtOleStr: return Narrow(wide_);
    case vxvtString: return ansi_;
    case vxvtFmtBcd: return vxBcdTextSep(bcd_, fs.DecimalSeparator);
    default:
      vaCastError(vxvtString);
  }
}

TvxBcd TvxVariant::AsBcd() const {
  switch (type_) {
    case vxvtFmtBcd: return bcd_;
    case vxvtEmpty: return vxBcdZero();
    case vxvtSmallint: case vxvtInteger: case vxvtBoolean: case vxvtShortInt: case vxvtByte:
    case vxvtWord: case vxvtLongWord: case vxvtInt64:
      return vxInt64ToBcd(int_);
    case vxvtCurrency: return vxCurrencyToBcd(int_);
    case vxvtSingle: case vxvtDouble: case vxvtDate:
      return vxDoubleToBcd(float_);
    case vxvtOleStr: case vxvtString:
      return vxStrToBcd(Trimmed(type_ == vxvtString ? ansi_ : Ascii(wide_)));
    default:
      vaCastError(vxvtFmtBcd);
  }
}

bool operator==(const TvxVariant& a, const TvxVariant& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case vxvtSingle: case vxvtDouble: case vxvtDate: return a.float_ == b.float_;
    case vxvtOleStr: return a.wide_ == b.wide_;
    case vxvtString: return a.ansi_ == b.ansi_;
    case vxvtByteArray: return a.bytes_ == b.bytes_ && a.low_ == b.low_;
    case vxvtVariantArray: return a.items_ == b.items_;
    case vxvtFmtBcd: return std::memcmp(&a.bcd_, &b.bcd_, sizeof a.bcd_) == 0;
    default: return a.int_ == b.int_;
  }
}
