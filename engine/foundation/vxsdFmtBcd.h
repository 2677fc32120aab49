// BCD values: the 34-byte BCD record, its text, float and currency
// conversions, its storage in FmtBCD fields of a given precision and scale,
// and the overflow checks.
//
// BCD record (also the storage form of an FmtBCD field):
//   byte 0: precision, the number of digits, 1 to 64;
//   byte 1: bit 7 negative, bit 6 special value, bits 0-5 decimal places;
//   bytes 2..33: the digits, two per byte, the first in the high nibble.
// A field of precision p and scale s stores this record with precision p and
// places s in its first (p + 1) div 2 + 2 bytes. Zero is precision 8, places
// 2, all digits 0.
//
// Exceptions: EvxBcdOverflow (code 9985, "BCD overflow") for values that do
// not fit a field; the BCD exceptions of the class library's BCD routines,
// EvxBcdException ("%s is not a valid BCD value") and its descendant
// EvxBcdOverflowException ("BCD overflow"), carry no code.
//
// Invariants:
// 1. Storing never drops a digit silently: a non-zero digit above the
//    field's highest position sets loss flag 1, below its lowest position
//    loss flag 2; the checking forms raise EvxBcdOverflow for a flag the
//    caller does not allow.
// 2. The eight routine variables are set once by the unit's start-up and
//    never changed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vxllExceptions.h"

class TvxVariant;

struct TvxBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};

  uint8_t Places() const { return SignSpecialPlaces & 0x3F; }
  bool Negative() const { return (SignSpecialPlaces & 0x80) != 0; }
  // Digit i (0 = most significant).
  int Digit(int i) const { return (i & 1) ? Fraction[i >> 1] & 0x0F : Fraction[i >> 1] >> 4; }
  void SetDigit(int i, int d) {
    uint8_t& b = Fraction[i >> 1];
    b = (i & 1) ? static_cast<uint8_t>((b & 0xF0) | d) : static_cast<uint8_t>((b & 0x0F) | (d << 4));
  }
};
static_assert(sizeof(TvxBcd) == 34);

constexpr int32_t vxBcdOverflowCode = 9985;
constexpr uint32_t vxBcdLossAbove = 1;  // a digit above the field's highest position
constexpr uint32_t vxBcdLossBelow = 2;  // a digit below the field's lowest position

VX_DECLARE_EXCEPTION(EvxBcdOverflow, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxBcdException, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxBcdOverflowException, EvxBcdException);

// Zero: precision 8, places 2.
TvxBcd vxBcdZero();
// The length of an FmtBCD field of precision p: (p + 1) div 2 + 2.
inline int vxFmtBcdFieldLength(int precision) { return (precision + 1) / 2 + 2; }

// ---- Field storage ---------------------------------------------------------------
// Zeroes 34 bytes of `buffer`, writes p and s with the source's sign and
// special bits, and places each source digit at the position of equal
// decimal weight; answers the loss flags.
uint32_t vxBcdToBcdField(const TvxBcd& source, void* buffer, int precision, int scale);
// As above; raises EvxBcdOverflow when a flag outside `allowed` is set.
void vxBcdToBcdFieldCheck(const TvxBcd& source, void* buffer, int precision, int scale, uint32_t allowed);
// The currency (ten-thousandths) as a 32-digit BCD with 4 places, then stored.
uint32_t vxCurrencyToBcdField(int64_t currency, void* buffer, int precision, int scale);
void vxCurrencyToBcdFieldCheck(int64_t currency, void* buffer, int precision, int scale, uint32_t allowed);
// The currency as a BCD of 32 digits with 4 places.
TvxBcd vxCurrencyToBcd(int64_t currency);

// ---- Text ------------------------------------------------------------------------
// The value as text with the locale's decimal separator (the process
// settings' unless one is given); raises EvxBcdOverflowException for a
// precision of 0 or above 64.
std::string vxBcdText(const TvxBcd& bcd);
std::string vxBcdTextSep(const TvxBcd& bcd, char separator);
// Text to BCD (digits, "-" in front, at most one separator); false when the
// text is not a BCD value or its integer part holds more than 64 digits.
bool vxTryStrToBcdSepImpl(std::string_view text, char separator, TvxBcd& bcd);

// Numeric comparison: -1, 0 or 1.
int vxBcdCompareImpl(const TvxBcd& a, const TvxBcd& b);
// The currency value of a BCD, rounded to nearest (halves to even); false
// for precision 0 or when it does not fit.
bool vxBcdToCurrImpl(const TvxBcd& bcd, int64_t& currency);
// Exact conversion of a 64-bit integer.
TvxBcd vxInt64ToBcd(int64_t value);

// Currency for a BCD field: the Variant as currency, rounded to `scale`
// decimals when the scale is below 4 (halves to even); raises EvxBcdOverflow
// when the integer part needs more than precision - scale digits.
int64_t vxCurrencyForBcd(const TvxVariant& value, int precision, int scale);
// Stores the Variant in an FmtBCD field buffer of `bufferSize` bytes (at
// least (p + 1) div 2 + 2, else EvxBcdOverflow); digits below the scale are
// dropped, digits above the precision raise EvxBcdOverflow.
void vxVariantToFmtBcdField(const TvxVariant& value, int precision, int scale, void* buffer, std::size_t bufferSize);

// ---- Routine variables, set by the unit's start-up -------------------------------------
using TvxBcdToDouble = double (*)(const TvxBcd&);
using TvxBcdCompare = int (*)(const TvxBcd&, const TvxBcd&);
using TvxStrToBcd = TvxBcd (*)(std::string_view);
using TvxStrToBcdSep = TvxBcd (*)(std::string_view, char);
using TvxDoubleToBcd = TvxBcd (*)(double);
using TvxTryStrToBcd = bool (*)(std::string_view, TvxBcd&);
using TvxTryStrToBcdSep = bool (*)(std::string_view, char, TvxBcd&);
using TvxBcdToCurr = bool (*)(const TvxBcd&, int64_t&);

// The BCD text converted by the text-to-float conversion.
extern TvxBcdToDouble vxBcdToDouble;
extern TvxBcdCompare vxBcdCompare;
// Text with the locale's separator; raises EvxBcdException
// "%s is not a valid BCD value".
extern TvxStrToBcd vxStrToBcd;
extern TvxStrToBcdSep vxStrToBcdSep;
// Float to text, then vxStrToBcd (an exponent in the text is written out).
extern TvxDoubleToBcd vxDoubleToBcd;
extern TvxTryStrToBcd vxTryStrToBcd;
extern TvxTryStrToBcdSep vxTryStrToBcdSep;
extern TvxBcdToCurr vxBcdToCurr;

// Unit start-up: sets the routine variables.
void vxsdFmtBcdInit();
