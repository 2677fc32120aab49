// The converter classes of the scalar, character, string and byte-array
// field types, and their registration in the converter matrix.
//
// Every class derives from TvxBaseFieldMapper and implements the class
// method GetConverter (see vxsdFieldMapperBase.h for the routine contract).
// A class that needs facts about the fields (sizes, code pages, the locale's
// formats) creates an object of its own class holding them; the routine's
// data pointer then points at the object's facts.
//
// Best fit and check: a routine that may lose data comes in two forms. The
// best-fit form (taken when the descriptor's action is dlaBestFit) clamps
// to the target's range, rounds, or cuts to its length and succeeds; the
// checking form answers 10002 whenever the best-fit form would change the
// value. Not-a-number and infinite floating values answer 10002 under the
// checking form; best fit reads a NaN as 0 and clamps an infinity to the
// target's bound (a floating target keeps a NaN; text shows "NAN"/"INF").
//
// Source texts and source character counts are read within the source
// field's length (a damaged record never makes a routine read past it), and
// scratch buffers for code-page conversions live on the heap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vxllFormatSettings.h"
#include "vxsdFieldMapperBase.h"

// Facts about the two fields, taken when a converter object is created.
struct TvxFieldMapperFacts {
  TvxFieldType SourceType = vxtBoolean;
  TvxFieldType TargetType = vxtBoolean;
  int32_t SourceLength = 0;  // fdLength of the source field
  int32_t SourceUnits = 0;
  int32_t TargetLength = 0;  // fdLength of the target field
  int32_t TargetUnits = 0;   // fdUnits (precision of a BCD)
  int32_t TargetDecPl = 0;   // fdDecPl (scale of a BCD)
  uint16_t SourceCodePage = 0;  // storage code pages, 0 without a locale
  uint16_t TargetCodePage = 0;
  bool Recode = false;  // text goes through UTF-16 between the code pages
  bool Trim = false;    // a varying source feeds a fixed target
  // Format settings: the target field's locale for values written as text,
  // the source field's locale for text read as values.
  TvxFormatSettings Format;
};

#define VX_FIELD_MAPPER_CLASS(Cls)                                            \
  class Cls : public TvxBaseFieldMapper {                                     \
    VX_CLASS_INFO(Cls, TvxBaseFieldMapper)                                    \
   public:                                                                    \
    static std::unique_ptr<TvxBaseFieldMapper> GetConverter(VX_GET_CONVERTER_PARAMS); \
    TvxFieldMapperFacts Facts;                                                \
  };

// Boolean and integer sources.
VX_FIELD_MAPPER_CLASS(TvxBooleanMapper)
VX_FIELD_MAPPER_CLASS(TvxInt8Mapper)
VX_FIELD_MAPPER_CLASS(TvxInt16Mapper)
VX_FIELD_MAPPER_CLASS(TvxInt32Mapper)
VX_FIELD_MAPPER_CLASS(TvxInt64Mapper)
VX_FIELD_MAPPER_CLASS(TvxByte8Mapper)
VX_FIELD_MAPPER_CLASS(TvxWord16Mapper)
VX_FIELD_MAPPER_CLASS(TvxWord32Mapper)  // vxtWord32, vxtAutoInc, vxtRecRev
// Floating-point, currency and BCD sources.
VX_FIELD_MAPPER_CLASS(TvxSingleMapper)
VX_FIELD_MAPPER_CLASS(TvxDoubleMapper)
VX_FIELD_MAPPER_CLASS(TvxExtendedMapper)
VX_FIELD_MAPPER_CLASS(TvxCurrencyMapper)  // vxtCurrency, vxtBCD
// Date, time and GUID sources.
VX_FIELD_MAPPER_CLASS(TvxDateMapper)
VX_FIELD_MAPPER_CLASS(TvxTimeMapper)
VX_FIELD_MAPPER_CLASS(TvxDateTimeMapper)
VX_FIELD_MAPPER_CLASS(TvxGuidMapper)
// Characters and text to text.
VX_FIELD_MAPPER_CLASS(TvxShortStringToShortStringMapper)
VX_FIELD_MAPPER_CLASS(TvxShortStringToNullStringMapper)
VX_FIELD_MAPPER_CLASS(TvxNullStringToNullStringMapper)
VX_FIELD_MAPPER_CLASS(TvxNullStringToShortStringMapper)
VX_FIELD_MAPPER_CLASS(TvxWideStringToAnsiStringMapper)
VX_FIELD_MAPPER_CLASS(TvxAnsiStringToWideStringMapper)
VX_FIELD_MAPPER_CLASS(TvxWideStringToWideStringMapper)
VX_FIELD_MAPPER_CLASS(TvxCharMapper)
VX_FIELD_MAPPER_CLASS(TvxWideCharMapper)
// Text to values.
VX_FIELD_MAPPER_CLASS(TvxShortStringMapper)
VX_FIELD_MAPPER_CLASS(TvxNullStringMapper)
VX_FIELD_MAPPER_CLASS(TvxWideStringMapper)
// Byte arrays.
VX_FIELD_MAPPER_CLASS(TvxByteArrayMapper)

// The 10-byte extended floating format (sign, 15-bit exponent, 64-bit
// mantissa with its integer bit), read into and written from long double.
long double vxExtendedLoad(const void* bytes);
void vxExtendedStore(void* bytes, long double value);

// The number of bytes `code` writes when it is one of the routines above
// that store a source field of type `source` unchanged (Boolean to a byte,
// an integer into the same storage): a non-null source is then mapped by
// copying that many bytes. 0 for every other routine.
size_t vxFieldMapperCopySize(TvxFieldMapperProc code, TvxFieldType source);

// When `code` is the routine above that copies a null-terminated 8-bit
// text into another one without recoding or trimming, between fields of
// these lengths: the most text bytes it copies (a non-null source is then
// mapped by copying its bytes up to its first zero byte, at most that
// many, and a zero byte after them). -1 for every other routine.
int32_t vxFieldMapperTextCopyLimit(TvxFieldMapperProc code, int32_t sourceLength, int32_t targetLength);

// Unit start-up: the 463 registrations in the engine's fixed order.
void vxsdFieldMapperInit();
void vxsdFieldMapperFini();
