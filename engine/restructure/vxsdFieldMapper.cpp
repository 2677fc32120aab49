// Registration of the scalar, character, string and byte-array converter
// classes in the converter matrix, in the engine's fixed order.
#include "vxsdFieldMapper.h"

namespace {

// The 21 scalar targets, in registration order.
constexpr TvxFieldType kScalarTargets[] = {
    vxtBoolean,  vxtChar,     vxtWideChar, vxtByte,       vxtWord16,     vxtWord32,     vxtInt8,
    vxtInt16,    vxtInt32,    vxtInt64,    vxtAutoInc,    vxtSingle,     vxtDouble,     vxtExtended,
    vxtCurrency, vxtByteArray, vxtShortString, vxtNullString, vxtWideString, vxtRecRev, vxtBCD};
constexpr TvxFieldType kDateTargets[] = {vxtDate,         vxtTime,       vxtDateTime,  vxtByteArray,
                                         vxtShortString, vxtNullString, vxtWideString};

template <class C>
void RegisterScalar(TvxFieldType source) {
  for (TvxFieldType t : kScalarTargets) RegisterFieldMapper(vxFieldMapperClassOf<C>(), source, t);
}
template <class C>
void RegisterList(TvxFieldType source, std::initializer_list<TvxFieldType> targets) {
  for (TvxFieldType t : targets) RegisterFieldMapper(vxFieldMapperClassOf<C>(), source, t);
}
// A text source: every scalar target that is not text, plus dates, times
// and GUIDs.
template <class C>
void RegisterTextSource(TvxFieldType source) {
  for (TvxFieldType t : kScalarTargets)
    if (t != vxtShortString && t != vxtNullString && t != vxtWideString)
      RegisterFieldMapper(vxFieldMapperClassOf<C>(), source, t);
  RegisterList<C>(source, {vxtDate, vxtTime, vxtDateTime, vxtGuid});
}

}  // namespace

void vxsdFieldMapperInit() {
  RegisterScalar<TvxBooleanMapper>(vxtBoolean);
  RegisterScalar<TvxInt8Mapper>(vxtInt8);
  RegisterScalar<TvxInt16Mapper>(vxtInt16);
  RegisterScalar<TvxInt32Mapper>(vxtInt32);
  RegisterScalar<TvxInt64Mapper>(vxtInt64);
  RegisterScalar<TvxByte8Mapper>(vxtByte);
  RegisterScalar<TvxWord16Mapper>(vxtWord16);
  RegisterScalar<TvxWord32Mapper>(vxtWord32);
  RegisterScalar<TvxWord32Mapper>(vxtAutoInc);
  RegisterScalar<TvxWord32Mapper>(vxtRecRev);
  RegisterScalar<TvxSingleMapper>(vxtSingle);
  RegisterScalar<TvxDoubleMapper>(vxtDouble);
  RegisterScalar<TvxExtendedMapper>(vxtExtended);
  RegisterScalar<TvxCurrencyMapper>(vxtCurrency);
  RegisterScalar<TvxCurrencyMapper>(vxtBCD);
  for (TvxFieldType t : kDateTargets) RegisterFieldMapper(vxFieldMapperClassOf<TvxTimeMapper>(), vxtTime, t);
  for (TvxFieldType t : kDateTargets) RegisterFieldMapper(vxFieldMapperClassOf<TvxDateMapper>(), vxtDate, t);
  for (TvxFieldType t : kDateTargets)
    RegisterFieldMapper(vxFieldMapperClassOf<TvxDateTimeMapper>(), vxtDateTime, t);
  RegisterList<TvxGuidMapper>(vxtGuid, {vxtGuid, vxtByteArray, vxtShortString, vxtNullString, vxtWideString});
  // Text to text.
  RegisterList<TvxShortStringToShortStringMapper>(vxtShortString, {vxtShortString});
  RegisterList<TvxShortStringToNullStringMapper>(vxtShortString, {vxtNullString});
  RegisterList<TvxNullStringToNullStringMapper>(vxtNullString, {vxtNullString});
  RegisterList<TvxNullStringToShortStringMapper>(vxtNullString, {vxtShortString});
  RegisterList<TvxWideStringToAnsiStringMapper>(vxtWideString, {vxtShortString, vxtNullString});
  RegisterList<TvxAnsiStringToWideStringMapper>(vxtShortString, {vxtWideString});
  RegisterList<TvxAnsiStringToWideStringMapper>(vxtNullString, {vxtWideString});
  RegisterList<TvxWideStringToWideStringMapper>(vxtWideString, {vxtWideString});
  RegisterScalar<TvxCharMapper>(vxtChar);
  RegisterScalar<TvxWideCharMapper>(vxtWideChar);
  RegisterTextSource<TvxShortStringMapper>(vxtShortString);
  RegisterTextSource<TvxNullStringMapper>(vxtNullString);
  RegisterTextSource<TvxWideStringMapper>(vxtWideString);
  RegisterList<TvxByteArrayMapper>(vxtByteArray,
                                   {vxtByteArray, vxtShortString, vxtNullString, vxtWideString, vxtGuid});
}

void vxsdFieldMapperFini() {}
