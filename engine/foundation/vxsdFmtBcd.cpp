// BCD values: the BCD record, its conversions, its storage in FmtBCD fields and overflow checks.
#include "vxsdFmtBcd.h"

#include <cmath>
#include <cstring>

#include "vxllFormatSettings.h"
#include "vxllMemory.h"
#include "vxllVariant.h"

namespace {

[[noreturn]] void RaiseOverflow() { throw EvxBcdOverflow::CreateCodeMsg(vxBcdOverflowCode, "BCD overflow"); }

// The value of a BCD as sign, digit string (most significant first, without
// leading zeros) and the decimal exponent of the last digit.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Decimal ToDecimal(const TvxBcd& b) {
  Decimal d;
  int p = b.Precision > 64 ? 64 : b.Precision;
  for (int i = 0; i < p; ++i) {
    int v = b.Digit(i);
    if (d.digits.empty() && v == 0) continue;
    d.digits.push_back(static_cast<char>('0' + (v > 9 ? 9 : v)));
  }
  d.exponent = -static_cast<int>(b.Places());
  // Trailing zeros do not change the value; drop them for comparisons.
  while (!d.digits.empty() && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  d.negative = b.Negative() && !d.digits.empty();
  return d;
}

}  // namespace

TvxBcd vxBcdZero() {
  TvxBcd z;
  z.Precision = 8;
  z.SignSpecialPlaces = 2;
  return z;
}

// ---- Field storage ----------------------------------------------------------------

uint32_t vxBcdToBcdField(const TvxBcd& source, void* buffer, int precision, int scale) {
  TvxBcd field;  // zeroed
  field.Precision = static_cast<uint8_t>(precision);
  field.SignSpecialPlaces = static_cast<uint8_t>((source.SignSpecialPlaces & 0xC0) | (scale & 0x3F));
  uint32_t flags = 0;
  int srcPrecision = source.Precision > 64 ? 64 : source.Precision;
  int srcInt = srcPrecision - source.Places();  // integer digits of the source
  for (int i = 0; i < srcPrecision; ++i) {
    int d = source.Digit(i);
    int weight = srcInt - 1 - i;               // decimal weight of the digit
    int j = precision - scale - 1 - weight;    // its position in the field
    if (j < 0) {
      if (d) flags |= vxBcdLossAbove;
    } else if (j >= precision || j >= 64) {
      if (d) flags |= vxBcdLossBelow;
    } else {
      field.SetDigit(j, d);
    }
  }
  std::memcpy(buffer, &field, sizeof field);
  return flags;
}

void vxBcdToBcdFieldCheck(const TvxBcd& source, void* buffer, int precision, int scale, uint32_t allowed) {
  if (vxBcdToBcdField(source, buffer, precision, scale) & ~allowed) RaiseOverflow();
}

TvxBcd vxCurrencyToBcd(int64_t currency) {
  TvxBcd b;
  b.Precision = 32;
  b.SignSpecialPlaces = 4;
  uint64_t mag = currency < 0 ? static_cast<uint64_t>(-(currency + 1)) + 1 : static_cast<uint64_t>(currency);
  if (currency < 0) b.SignSpecialPlaces |= 0x80;
  for (int i = 31; i >= 0 && mag; --i) {
    b.SetDigit(i, static_cast<int>(mag % 10));
    mag /= 10;
  }
  if (mag) RaiseOverflow();  // cannot happen for 64 bits, kept for the contract
  return b;
}

uint32_t vxCurrencyToBcdField(int64_t currency, void* buffer, int precision, int scale) {
  return vxBcdToBcdField(vxCurrencyToBcd(currency), buffer, precision, scale);
}

void vxCurrencyToBcdFieldCheck(int64_t currency, void* buffer, int precision, int scale, uint32_t allowed) {
  vxBcdToBcdFieldCheck(vxCurrencyToBcd(currency), buffer, precision, scale, allowed);
}

// ---- Text -------------------------------------------------------------------------------

std::string vxBcdTextSep(const TvxBcd& bcd, char separator) {
  int p = bcd.Precision;
  if (p == 0 || p >= 65) throw EvxBcdOverflowException::CreateMsg("BCD overflow");
  int places = bcd.Places();
  int intDigits = places == 0 ? p + 1 : p - places;
  // Built in a zero-filled buffer of precision + 3 bytes from the engine's
  // memory manager; every fraction digit count above the precision is
  // written out as leading zeros, so the buffer grows with them.
  std::size_t size = static_cast<std::size_t>(p) + 3 + (intDigits < 0 ? static_cast<std::size_t>(-intDigits) : 0);
  char* buf = static_cast<char*>(vxAllocMem(size));
  std::size_t n = 0;
  if (intDigits < 0) {
    buf[n++] = '0';
    buf[n++] = separator;
    for (int k = intDigits; k < 0; ++k) buf[n++] = '0';
  }
  for (int i = 0; i < p; ++i) {
    if (i == intDigits) {
      if (n == 0) buf[n++] = '0';
      buf[n++] = separator;
    }
    int d = bcd.Digit(i);
    if (n == 0 && d == 0) continue;
    buf[n++] = static_cast<char>('0' + (d > 9 ? 9 : d));
  }
  std::string s(buf, n);
  vxFreeMem(buf);
  bool fraction = intDigits < p;
  if (fraction) {
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == separator) s.pop_back();
  }
  // Changed in place: assigning literals and "-" + s here makes GCC 12's
  // -O3 report a false overlap (-Wrestrict).
  if (s.empty()) s.assign(1, '0');
  if (bcd.Negative()) s.insert(s.begin(), '-');
  if (s == "-0" || s == "0.0" || s == "-0.0") s.assign(1, '0');
  return s;
}

std::string vxBcdText(const TvxBcd& bcd) { return vxBcdTextSep(bcd, vxGlobalFormatSettings().DecimalSeparator); }

bool vxTryStrToBcdSepImpl(std::string_view text, char sep, TvxBcd& bcd) {
  // 1. Only digits, the separator and a "-" in front; one separator.
  int seps = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') continue;
    if (c == sep) {
      if (++seps > 1) return false;
      continue;
    }
    if (c == '-' && i == 0) continue;
    return false;
  }
  // 2. Zero.
  if (text.empty() || text == "0") {
    bcd = vxBcdZero();
    return true;
  }
  // 3. Sign and leading zeros.
  std::string_view s = text;
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!s.empty() && s.front() == '0') s.remove_prefix(1);
  // 4. At most 64 characters: fraction digits beyond them are dropped; an
  //    integer part of more than 64 digits does not fit and is refused.
  std::size_t sepPos = s.find(sep);
  if (s.size() > 64) {
    if (sepPos == std::string_view::npos || sepPos >= 64) return false;
    s = s.substr(0, 64);
  }
  // 5. Pack.
  TvxBcd b;
  int digits = 0;
  for (char c : s)
    if (c != sep) b.SetDigit(digits++, c - '0');
  if (digits == 0) {
    b = TvxBcd{};
    b.Precision = 10;
    b.SignSpecialPlaces = 2;
    bcd = b;
    return true;
  }
  if (sepPos != std::string_view::npos) {
    b.Precision = static_cast<uint8_t>(s.size() - 1);
    b.SignSpecialPlaces = static_cast<uint8_t>(s.size() - sepPos - 1);
  } else {
    b.Precision = static_cast<uint8_t>(s.size());
    b.SignSpecialPlaces = 0;
  }
  if (negative) b.SignSpecialPlaces |= 0x80;
  bcd = b;
  return true;
}

namespace {

bool TryStrToBcd(std::string_view text, TvxBcd& bcd) {
  return vxTryStrToBcdSepImpl(text, vxGlobalFormatSettings().DecimalSeparator, bcd);
}

TvxBcd StrToBcdSep(std::string_view text, char sep) {
  TvxBcd b;
  if (!vxTryStrToBcdSepImpl(text, sep, b))
    throw EvxBcdException::CreateMsgFmt("%.*s is not a valid BCD value", static_cast<int>(text.size()), text.data());
  return b;
}

TvxBcd StrToBcd(std::string_view text) { return StrToBcdSep(text, vxGlobalFormatSettings().DecimalSeparator); }

double BcdToDouble(const TvxBcd& bcd) {
  const TvxFormatSettings& fs = vxGlobalFormatSettings();
  return vxStrToFloat(vxBcdTextSep(bcd, fs.DecimalSeparator), fs);
}

// Float text as plain digits: "1.5E20" -> "150000000000000000000",
// "1E-6" -> "0.000001", so that every finite float has a BCD form.
std::string PlainFloatText(double value, char sep) {
  TvxFormatSettings fs;
  fs.DecimalSeparator = sep;
  std::string t = vxFloatToStr(value, fs);
  std::size_t e = t.find('E');
  if (e == std::string::npos) return t;
  bool negative = t[0] == '-';
  std::string mant = t.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  int exp10 = std::atoi(t.c_str() + e + 1);
  std::string digits;
  int intLen = 0;
  std::size_t dot = mant.find(sep);
  if (dot == std::string::npos) {
    digits = mant;
    intLen = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    intLen = static_cast<int>(dot);
  }
  intLen += exp10;
  std::string out = negative ? "-" : "";
  if (intLen <= 0) {
    out += "0";
    out += sep;
    out += std::string(static_cast<std::size_t>(-intLen), '0') + digits;
  } else if (intLen >= static_cast<int>(digits.size())) {
    out += digits + std::string(static_cast<std::size_t>(intLen) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(intLen)) + sep + digits.substr(static_cast<std::size_t>(intLen));
  }
  return out;
}

TvxBcd DoubleToBcd(double value) {
  char sep = vxGlobalFormatSettings().DecimalSeparator;
  return StrToBcdSep(PlainFloatText(value, sep), sep);
}

}  // namespace

int vxBcdCompareImpl(const TvxBcd& a, const TvxBcd& b) {
  Decimal x = ToDecimal(a), y = ToDecimal(b);
  if (x.digits.empty() && y.digits.empty()) return 0;
  int sx = x.digits.empty() ? 0 : (x.negative ? -1 : 1);
  int sy = y.digits.empty() ? 0 : (y.negative ? -1 : 1);
  if (sx != sy) return sx < sy ? -1 : 1;
  // Same sign, both non-zero: compare magnitudes.
  int mx = static_cast<int>(x.digits.size()) + x.exponent;  // position of the leading digit
  int my = static_cast<int>(y.digits.size()) + y.exponent;
  int r;
  if (mx != my) {
    r = mx < my ? -1 : 1;
  } else {
    std::size_t n = x.digits.size() > y.digits.size() ? x.digits.size() : y.digits.size();
    r = 0;
    for (std::size_t i = 0; i < n && r == 0; ++i) {
      char cx = i < x.digits.size() ? x.digits[i] : '0';
      char cy = i < y.digits.size() ? y.digits[i] : '0';
      if (cx != cy) r = cx < cy ? -1 : 1;
    }
  }
  return sx < 0 ? -r : r;
}

bool vxBcdToCurrImpl(const TvxBcd& bcd, int64_t& currency) {
  if (bcd.Precision == 0) return false;
  Decimal d = ToDecimal(bcd);
  return vxDecimalToInt64(d.negative, d.digits, d.exponent + 4, currency);
}

TvxBcd vxInt64ToBcd(int64_t value) {
  TvxBcd b;
  uint64_t mag = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  std::string digits = std::to_string(mag);
  b.Precision = static_cast<uint8_t>(digits.size());
  b.SignSpecialPlaces = value < 0 ? 0x80 : 0;
  for (std::size_t i = 0; i < digits.size(); ++i) b.SetDigit(static_cast<int>(i), digits[i] - '0');
  return b;
}

// ---- Field helpers that take Variants -----------------------------------------------------

int64_t vxCurrencyForBcd(const TvxVariant& value, int precision, int scale) {
  int64_t c = value.AsCurrency();
  if (scale >= 0 && scale <= 3) {
    int64_t unit = 1;
    for (int k = scale; k < 4; ++k) unit *= 10;
    int64_t q = c / unit, r = c % unit;  // truncated towards zero
    int64_t twice = (r < 0 ? -r : r) * 2;
    if (twice > unit || (twice == unit && (q & 1))) q += c < 0 ? -1 : 1;
    // q * unit cannot overflow: |q| <= |c| / unit + 1 and unit >= 10.
    c = q * unit;
  }
  int d = precision - scale;
  if (d <= 0) RaiseOverflow();
  if (d <= 14) {
    int64_t integer = c / 10000;
    int64_t mag = integer < 0 ? -integer : integer;
    int64_t limit = 1;
    for (int k = 0; k < d; ++k) limit *= 10;
    // An integer part of exactly 10^d needs d + 1 digits: refused.
    if (mag >= limit) RaiseOverflow();
  } else if (c == INT64_MIN) {
    RaiseOverflow();
  }
  return c;
}

void vxVariantToFmtBcdField(const TvxVariant& value, int precision, int scale, void* buffer, std::size_t bufferSize) {
  std::size_t need = static_cast<std::size_t>(vxFmtBcdFieldLength(precision));
  if (bufferSize < need) RaiseOverflow();
  TvxBcd source = value.VarType() == vxvtFmtBcd ? value.RawBcd() : value.AsBcd();
  TvxBcd field;
  vxBcdToBcdFieldCheck(source, &field, precision, scale, vxBcdLossBelow);
  std::memcpy(buffer, &field, need);
}

// ---- Routine variables ---------------------------------------------------------------------

TvxBcdToDouble vxBcdToDouble = BcdToDouble;
TvxBcdCompare vxBcdCompare = vxBcdCompareImpl;
TvxStrToBcd vxStrToBcd = StrToBcd;
TvxStrToBcdSep vxStrToBcdSep = StrToBcdSep;
TvxDoubleToBcd vxDoubleToBcd = DoubleToBcd;
TvxTryStrToBcd vxTryStrToBcd = TryStrToBcd;
TvxTryStrToBcdSep vxTryStrToBcdSep = vxTryStrToBcdSepImpl;
TvxBcdToCurr vxBcdToCurr = vxBcdToCurrImpl;

void vxsdFmtBcdInit() {
  vxBcdToDouble = BcdToDouble;
  vxBcdCompare = vxBcdCompareImpl;
  vxStrToBcd = StrToBcd;
  vxStrToBcdSep = StrToBcdSep;
  vxDoubleToBcd = DoubleToBcd;
  vxTryStrToBcd = TryStrToBcd;
  vxTryStrToBcdSep = vxTryStrToBcdSepImpl;
  vxBcdToCurr = vxBcdToCurrImpl;
}
