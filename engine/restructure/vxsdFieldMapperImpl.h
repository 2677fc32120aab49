// Shared pieces of the converter classes (internal to this folder).
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "vxllExceptions.h"
#include "vxsdFmtBcd.h"
#include "vxllUtils.h"
#include "vxsdDataDictionary.h"
#include "vxsdFieldMapper.h"

namespace vxfm {

constexpr int32_t kNoFit = vxec::InvalidFieldTransformation;  // 10002
constexpr int32_t kNull = 1;

template <class T>
inline T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline const TvxFieldMapperFacts& F(const void* data) { return *static_cast<const TvxFieldMapperFacts*>(data); }

// The field's locale id for its formats (2048, the system default, without one).
uint32_t FieldLocale(TvxFieldDescriptor* field);

// Creates the object of class C with the facts of the two fields, assigns
// `proc` with the object's facts as its data, and answers the object.
// `formatFromSource` picks the locale whose formats the object keeps.
template <class C>
std::unique_ptr<TvxBaseFieldMapper> MakeObject(TvxFieldDescriptor* source, TvxFieldDescriptor* target,
                                               TvxFieldMapperProc proc, TvxFieldMapperMethod& method,
                                               bool withFormat = false, bool formatFromSource = false);
void FillFacts(TvxFieldMapperFacts& f, TvxFieldDescriptor* source, TvxFieldDescriptor* target, bool withFormat,
               bool formatFromSource);

template <class C>
std::unique_ptr<TvxBaseFieldMapper> MakeObject(TvxFieldDescriptor* source, TvxFieldDescriptor* target,
                                               TvxFieldMapperProc proc, TvxFieldMapperMethod& method, bool withFormat,
                                               bool formatFromSource) {
  auto obj = std::make_unique<C>();
  FillFacts(obj->Facts, source, target, withFormat, formatFromSource);
  method.Code = proc;
  method.Data = &obj->Facts;
  return obj;
}

// Assigns a routine that needs no object (its data is the class).
template <class C>
std::unique_ptr<TvxBaseFieldMapper> Plain(TvxFieldMapperProc proc, TvxFieldMapperMethod& method) {
  method.Code = proc;
  method.Data = vxFieldMapperClassOf<C>();
  return nullptr;
}

// ---- Text targets -----------------------------------------------------------
// Capacity in characters (units for vxtWideString) of a text field of
// `length` bytes.
inline int32_t TextCapacity(TvxFieldType t, int32_t length) {
  int32_t c = t == vxtWideString ? length / 2 - 1 : length - 1;
  if (t == vxtShortString && c > 255) c = 255;
  return c < 0 ? 0 : c;
}
// Writes `n` 8-bit characters as the text field's value.
void WriteAnsi(TvxFieldType t, void* target, const char* text, int32_t n);
// Writes `n` UTF-16 units (and a zero unit) into a wide-string field.
void WriteWide(void* target, const char16_t* text, int32_t n);
// Text of a value (8-bit, of the engine's code page) into a text target:
// best fit keeps the first characters that fit, check answers 10002 when
// the text is longer than the capacity.
int32_t PutText(TvxFieldType t, int32_t targetLength, void* target, std::string_view text, bool check);
// The first character of a value's text into a vxtChar / vxtWideChar field.
void PutFirstChar(bool wide, void* target, std::string_view text);

// Reads the source text of an 8-bit text field, bounded by its length.
std::string_view AnsiSource(TvxFieldType t, int32_t sourceLength, const void* source);
// Copies the units of a wide-string field (up to its zero unit, bounded by
// its length) into `out`; record fields need not be aligned.
void WideSource(int32_t sourceLength, const void* source, std::u16string& out);

// Round to nearest, halves to even, of a count of ten-thousandths.
int64_t RoundUnits(int64_t c);
// The value laid into a BCD field of precision p and scale s and stored as
// its currency count; best fit clamps to the field's largest magnitude (and
// to the currency range), check answers 10002 for any dropped digit.
int32_t StoreCurrencyAsBcd(__int128 c, int32_t p, int32_t s, bool check, void* target);
int32_t StoreBcdAsBcd(const TvxBcd& b, int32_t p, int32_t s, bool check, void* target);
// A finite double below 1E17 in magnitude, through its text of 15
// significant digits, into a BCD field: the same result as
// StoreBcdAsBcd(vxDoubleToBcd(v), ...) without building the text.
int32_t StoreDoubleAsBcd(double v, int32_t p, int32_t s, bool check, void* target);

// Date-time parts of the text forms.
std::string DateText(int32_t day, const TvxFormatSettings& fs);
std::string TimeText(int32_t msecs, const TvxFormatSettings& fs);
std::string DateTimeText(double value, const TvxFormatSettings& fs);

// The OS error of a failing code-page call: "<class>.<routine>/<call>".
[[noreturn]] void RaiseCall(const char* cls, const char* routine, const char* call);
// The routine name of a target type: "To<Type>Convert[Check]".
std::string RoutineName(TvxFieldType target, bool check, bool shortForm = false);

}  // namespace vxfm
