// Native field values to and from Variants.
//
// Native layouts (little-endian): Boolean 1 byte (0/1); Char 1 byte;
// WideChar 2; Byte, Word16, Word32 unsigned 8, 16, 32 bits; Int8..Int64
// signed; AutoInc and RecRev unsigned 32 bits; Single, Double, Extended IEEE
// 4, 8, 10 bytes; Currency and BCD a signed 64-bit count of ten-thousandths;
// Date a signed 32-bit day number (693594 = 1899-12-30, 1 = 0001-01-01);
// Time a signed 32-bit count of milliseconds since midnight; DateTime an
// 8-byte float: day number x 86400000 + milliseconds; ShortString a length
// byte and the characters; NullString and BlobMemo zero-terminated 8-bit
// text; WideString and BlobWideMemo zero-terminated UTF-16; Guid 16 bytes
// (Data1..Data3 little-endian, then Data4); FmtBCD the BCD record's first
// (p + 1) div 2 + 2 bytes; Blob, BlobGraphic and ByteArray raw bytes.
//
// Code page 0 means: for reading 8-bit text, the engine's default code page
// (vxDefaultCodePage) when no padding is asked for, else the ANSI code page;
// for writing, the ANSI code page ("the system's default conversion"),
// except a short string from an OLE string without padding, which uses the
// engine's default code page.
//
// Errors: "Source string data is too wide (%d) for the target field (%d)"
// and "Source string data is too wide for the target field (%d)" (plain,
// no code); "Value out of range for the target column type: %d"; "Invalid
// char format (length must be exactly 1)"; EvxConvertError "'%s' is not a
// valid GUID value"; "0 (zero) is not a valid timestamp"; EvxBcdOverflow
// (9985); code-page failures raise the OS error (11047) with the routine's
// context text. A field buffer is already zero-filled when a string or byte
// array conversion raises; nothing else is half-written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vxllFormatSettings.h"
#include "vxllUtils.h"
#include "vxllVariant.h"
#include "vxsdFieldType.h"

// When set, 64-bit integer fields become double Variants (the class
// library's setting for OLE variants); off by default.
extern bool vxInt64VariantsAsDouble;

// The Variant of a native value. The low 7 bits of `fieldType` select the
// type; codes 31 to 127 and Interval leave `value` unchanged. `fieldSize` is
// the field's length in bytes; `padLength` above 0 pads strings with blanks
// to that many characters.
void vxFieldToVariant(uint8_t fieldType, uint32_t codePage, int fieldSize, const void* buffer, int padLength,
                      TvxVariant& value);

// Writes the native value into `buffer` (`fieldSize` bytes). `padOrScale` is
// the pad length of strings (above 0: trailing blanks are removed first) or
// the scale of BCD types; `precision` that of BCD types. `fs` converts text
// to floats and date-times.
void vxVariantToFieldFmt(const TvxFormatSettings& fs, uint8_t fieldType, uint32_t codePage, bool truncationAllowed,
                         int fieldSize, void* buffer, const TvxVariant& value, int padOrScale, int precision);
// The same with the format settings of the calling thread's locale.
void vxVariantToField(uint8_t fieldType, uint32_t codePage, bool truncationAllowed, int fieldSize, void* buffer,
                      const TvxVariant& value, int padOrScale, int precision);

// The native value as a byte array of the type's native size (strings: the
// text and its terminator; a null Variant: an empty array). Integers are not
// range-checked (kept to their size); dates, times and timestamps from
// string Variants must be SQL literals.
void vxVariantToBytesFmt(const TvxFormatSettings& fs, uint8_t fieldType, uint32_t codePage, TvxDynByteArray& bytes,
                         const TvxVariant& value, int padOrScale, int precision);
void vxVariantToBytes(uint8_t fieldType, uint32_t codePage, TvxDynByteArray& bytes, const TvxVariant& value,
                      int padOrScale, int precision);

// A byte-array Variant as an 8-bit string of high-bound bytes (the engine's
// arrays run from 1, so that is the whole array).
std::string vxVarArrayToString(const TvxVariant& value);
bool vxVarIsEmptyOrNull(const TvxVariant& value);

// True when the value fits; when it does not and `raise` is set, raises
// "Value out of range for the target column type: %d".
bool vxCheckRangeByte(bool raise, int64_t value);
bool vxCheckRangeWord(bool raise, int64_t value);
bool vxCheckRangeCardinal(bool raise, int64_t value);
bool vxCheckRangeShortInt(bool raise, int64_t value);
bool vxCheckRangeSmallInt(bool raise, int64_t value);
bool vxCheckRangeInteger(bool raise, int64_t value);
