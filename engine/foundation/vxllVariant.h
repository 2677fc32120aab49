// The Variant: a tagged value of the kinds the engine exchanges with its
// callers.
//
// Stands for the class library's OLE-compatible variant. Kinds by type code:
//   0 empty, 1 null, 2 16-bit integer, 3 32-bit integer, 4 single, 5 double,
//   6 currency (a 64-bit count of ten-thousandths), 7 date (TvxDateTime),
//   8 OLE string (UTF-16), 11 Boolean, 16 signed 8-bit, 17 unsigned 8-bit,
//   18 unsigned 16-bit, 19 unsigned 32-bit, 20 64-bit integer, 256 8-bit
//   string, 0x2000 | 17 byte array (bounds low..high, the engine's arrays
//   run from 1 to their size), 0x2000 | 12 array of Variants (bounds
//   0..count - 1), vxvtFmtBcd the BCD kind (TvxBcd).
//
// Conversions (As*) follow the class library:
// - empty converts to 0, false, "" and date 0; null converts to nothing
//   (EvxVariantTypeCastError) except by VarToStr-like callers that test it;
// - Boolean true is -1 as a number (OLE), and any non-zero number is true;
// - floats become integers rounded to nearest, halves to even;
// - strings become numbers, currency and dates through the process format
//   settings (vxGlobalFormatSettings), Booleans from "True"/"False" (any
//   case) or a number;
// - 8-bit strings and OLE strings convert through the ANSI code page.
// Errors: EvxVariantTypeCastError "Could not convert variant of type (%s)
// into type (%s)" when a kind cannot become another (text that is no
// number included); EvxVariantOverflowError "Overflow while converting
// variant of type (%s) into type (%s)" when the value does not fit.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vxllExceptions.h"
#include "vxllFormatSettings.h"
#include "vxsdFmtBcd.h"

VX_DECLARE_EXCEPTION(EvxVariantError, EvxBaseException);
VX_DECLARE_EXCEPTION(EvxVariantTypeCastError, EvxVariantError);
VX_DECLARE_EXCEPTION(EvxVariantOverflowError, EvxVariantError);

using TvxVarType = uint16_t;
constexpr TvxVarType vxvtEmpty = 0;
constexpr TvxVarType vxvtNull = 1;
constexpr TvxVarType vxvtSmallint = 2;
constexpr TvxVarType vxvtInteger = 3;
constexpr TvxVarType vxvtSingle = 4;
constexpr TvxVarType vxvtDouble = 5;
constexpr TvxVarType vxvtCurrency = 6;
constexpr TvxVarType vxvtDate = 7;
constexpr TvxVarType vxvtOleStr = 8;
constexpr TvxVarType vxvtBoolean = 11;
constexpr TvxVarType vxvtVariant = 12;
constexpr TvxVarType vxvtShortInt = 16;
constexpr TvxVarType vxvtByte = 17;
constexpr TvxVarType vxvtWord = 18;
constexpr TvxVarType vxvtLongWord = 19;
constexpr TvxVarType vxvtInt64 = 20;
constexpr TvxVarType vxvtString = 256;
constexpr TvxVarType vxvtFmtBcd = 0x010F;  // the first custom kind
constexpr TvxVarType vxvtArray = 0x2000;
constexpr TvxVarType vxvtByteArray = vxvtArray | vxvtByte;
constexpr TvxVarType vxvtVariantArray = vxvtArray | vxvtVariant;

class TvxVariant {
 public:
  TvxVariant() = default;  // empty
  TvxVariant(bool v) : type_(vxvtBoolean), int_(v ? -1 : 0) {}
  TvxVariant(int32_t v) : type_(vxvtInteger), int_(v) {}
  TvxVariant(int64_t v) : type_(vxvtInt64), int_(v) {}
  TvxVariant(double v) : type_(vxvtDouble), float_(v) {}
  TvxVariant(const std::u16string& v) : type_(vxvtOleStr), wide_(v) {}
  TvxVariant(const char16_t* v) : type_(vxvtOleStr), wide_(v) {}
  TvxVariant(const TvxVariant&) = default;
  TvxVariant(TvxVariant&&) noexcept = default;
  ~TvxVariant() = default;
  // Member by member as the defaults would, but the strings and arrays
  // (empty in every number, date, Boolean, null and empty value) only
  // where one side holds something: the scalar kinds, which most
  // assignments carry, copy a few words.
  TvxVariant& operator=(const TvxVariant& other) {
    if (this == &other) return *this;
    vaAssignScalars(other);
    if (!wide_.empty() || !other.wide_.empty()) wide_ = other.wide_;
    if (!ansi_.empty() || !other.ansi_.empty()) ansi_ = other.ansi_;
    if (!bytes_.empty() || !other.bytes_.empty()) bytes_ = other.bytes_;
    if (!items_.empty() || !other.items_.empty()) items_ = other.items_;
    return *this;
  }
  TvxVariant& operator=(TvxVariant&& other) noexcept {
    if (this == &other) return *this;
    vaAssignScalars(other);
    if (!wide_.empty() || !other.wide_.empty()) wide_ = std::move(other.wide_);
    if (!ansi_.empty() || !other.ansi_.empty()) ansi_ = std::move(other.ansi_);
    if (!bytes_.empty() || !other.bytes_.empty()) bytes_ = std::move(other.bytes_);
    if (!items_.empty() || !other.items_.empty()) items_ = std::move(other.items_);
    return *this;
  }

  static TvxVariant Null();
  static TvxVariant Smallint(int16_t v);
  static TvxVariant ShortInt(int8_t v);
  static TvxVariant Byte(uint8_t v);
  static TvxVariant Word(uint16_t v);
  static TvxVariant LongWord(uint32_t v);
  static TvxVariant Single(float v);
  // A currency of `count` ten-thousandths.
  static TvxVariant Currency(int64_t count);
  static TvxVariant Date(TvxDateTime v);
  // An 8-bit string (kind 256).
  static TvxVariant AnsiString(const std::string& v);
  // A byte array with the given low bound (the engine's arrays start at 1).
  static TvxVariant ByteArray(const std::vector<uint8_t>& bytes, int32_t lowBound = 1);
  static TvxVariant FmtBcd(const TvxBcd& v);
  // An array of Variants with bounds 0..count - 1 (a Variant array of its
  // elements, as VarArrayOf makes it).
  static TvxVariant VariantArray(std::vector<TvxVariant> items);

  TvxVarType VarType() const { return type_; }
  bool IsEmpty() const { return type_ == vxvtEmpty; }
  bool IsNull() const { return type_ == vxvtNull; }
  bool IsByteArray() const { return type_ == vxvtByteArray; }
  bool IsVariantArray() const { return type_ == vxvtVariantArray; }
  bool IsString() const { return type_ == vxvtOleStr || type_ == vxvtString; }
  // Kinds 2-6 and 16-20.
  bool IsNumeric() const;

  // Conversions; see the header comment.
  bool AsBoolean() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  int64_t AsCurrency() const;  // ten-thousandths
  TvxDateTime AsDateTime() const;
  std::u16string AsOleStr() const;
  std::string AsString() const;  // 8-bit, ANSI code page
  TvxBcd AsBcd() const;

  // The stored value of the exact kind (no conversion).
  int64_t RawInt() const { return int_; }         // integers, Boolean, currency
  double RawFloat() const { return float_; }      // single, double, date
  const std::u16string& RawOleStr() const { return wide_; }
  const std::string& RawString() const { return ansi_; }
  const std::vector<uint8_t>& RawBytes() const { return bytes_; }
  // The elements of a Variant array (empty for other kinds).
  const std::vector<TvxVariant>& Items() const { return items_; }
  const TvxBcd& RawBcd() const { return bcd_; }
  int32_t LowBound() const { return low_; }
  int32_t HighBound() const { return low_ + static_cast<int32_t>(bytes_.size()) - 1; }

  // The kind's name as conversion errors show it ("Integer", "OleStr", ...).
  static const char* TypeName(TvxVarType type);

  friend bool operator==(const TvxVariant& a, const TvxVariant& b);

 private:
  void vaAssignScalars(const TvxVariant& other) {
    type_ = other.type_;
    int_ = other.int_;
    float_ = other.float_;
    low_ = other.low_;
    bcd_ = other.bcd_;
  }
  int64_t vaToInt64(TvxVarType target) const;
  [[noreturn]] void vaCastError(TvxVarType target) const;
  [[noreturn]] void vaOverflow(TvxVarType target) const;

  TvxVarType type_ = vxvtEmpty;
  int64_t int_ = 0;
  double float_ = 0;
  std::u16string wide_;
  std::string ansi_;
  std::vector<uint8_t> bytes_;
  std::vector<TvxVariant> items_;
  int32_t low_ = 0;
  TvxBcd bcd_{};
};
