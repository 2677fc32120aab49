// Converter classes of date, time, date-time and GUID sources.
#include "vxsdFieldMapperImpl.h"

using namespace vxfm;

namespace {

constexpr double kMsPerDay = vxMSecsPerDay;

int32_t Copy4(const void*, const void* s, void* t) {
  std::memcpy(t, s, 4);
  return 0;
}
int32_t Copy8(const void*, const void* s, void* t) {
  std::memcpy(t, s, 8);
  return 0;
}
int32_t Copy16(const void*, const void* s, void* t) {
  std::memcpy(t, s, 16);
  return 0;
}

// Date source.
int32_t DateToDateTime(const void*, const void* s, void* t) {
  Store<double>(t, static_cast<double>(Load<int32_t>(s)) * kMsPerDay);
  return 0;
}
// A date's time of day is midnight.
int32_t DateToTime(const void*, const void*, void* t) {
  Store<int32_t>(t, 0);
  return 0;
}
template <bool Check>
int32_t DateToText(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  return PutText(f.TargetType, f.TargetLength, t, DateText(Load<int32_t>(s), f.Format), Check);
}

// Time source: a time has no date. Into a date-time it becomes that time on
// the base day (30 December 1899, as its text shows it); into a date it
// gives null.
int32_t TimeToDate(const void*, const void*, void*) { return kNull; }
int32_t TimeToDateTime(const void*, const void* s, void* t) {
  Store<double>(t, static_cast<double>(vxDateDelta) * kMsPerDay + Load<int32_t>(s));
  return 0;
}
template <bool Check>
int32_t TimeToText(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  return PutText(f.TargetType, f.TargetLength, t, TimeText(Load<int32_t>(s), f.Format), Check);
}

// Date-time source (milliseconds since day 0).
template <bool Check>
int32_t DateTimeToDate(const void*, const void* s, void* t) {
  double v = Load<double>(s);
  if (!std::isfinite(v)) return kNoFit;
  double rest = std::fmod(v, kMsPerDay);
  if (Check && rest != 0) return kNoFit;
  double day = (v - rest) / kMsPerDay;
  if (day > INT32_MAX || day < INT32_MIN) return kNoFit;
  Store<int32_t>(t, static_cast<int32_t>(day));
  return 0;
}
template <bool Check>
int32_t DateTimeToTime(const void*, const void* s, void* t) {
  double v = Load<double>(s);
  if (!std::isfinite(v)) return kNoFit;
  if (Check && std::fabs(v) >= kMsPerDay) return kNoFit;
  Store<int32_t>(t, static_cast<int32_t>(std::trunc(std::fmod(v, kMsPerDay))));
  return 0;
}
template <bool Check>
int32_t DateTimeToText(const void* d, const void* s, void* t) {
  const auto& f = F(d);
  return PutText(f.TargetType, f.TargetLength, t, DateTimeText(Load<double>(s), f.Format), Check);
}

// GUID source.
// The target holds the 38 characters (offered only then).
template <TvxFieldType T>
int32_t GuidToText(const void*, const void* s, void* t) {
  TvxGuid g;
  std::memcpy(&g, s, 16);
  std::string text = g.ToString();
  return PutText(T, T == vxtWideString ? 2 * 38 + 2 : 38 + 1, t, text, false);
}

bool IsText(TvxFieldType t) { return t == vxtShortString || t == vxtNullString || t == vxtWideString; }
bool WideEnoughArray(TvxFieldDescriptor* f, int32_t n) { return f->GetUnits() >= n && f->GetLength() >= n; }

}  // namespace

std::unique_ptr<TvxBaseFieldMapper> TvxDateMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  if (sourceField->GetFieldType() != vxtDate) return nullptr;
  using C = TvxDateMapper;
  bool best = vxIsBestFit(mapperDescriptor);
  TvxFieldType t = targetField->GetFieldType();
  switch (t) {
    case vxtDate: return Plain<C>(&Copy4, method);
    case vxtDateTime: return Plain<C>(&DateToDateTime, method);
    case vxtTime: return best ? MakeObject<C>(sourceField, targetField, &DateToTime, method) : nullptr;
    case vxtByteArray: return WideEnoughArray(targetField, 8) ? Plain<C>(&Copy4, method) : nullptr;
    default:
      if (!IsText(t)) return nullptr;
      return MakeObject<C>(sourceField, targetField, best ? &DateToText<false> : &DateToText<true>, method, true);
  }
}

std::unique_ptr<TvxBaseFieldMapper> TvxTimeMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  if (sourceField->GetFieldType() != vxtTime) return nullptr;
  using C = TvxTimeMapper;
  bool best = vxIsBestFit(mapperDescriptor);
  TvxFieldType t = targetField->GetFieldType();
  switch (t) {
    case vxtTime: return Plain<C>(&Copy4, method);
    case vxtDate: return best ? MakeObject<C>(sourceField, targetField, &TimeToDate, method) : nullptr;
    case vxtDateTime: return best ? MakeObject<C>(sourceField, targetField, &TimeToDateTime, method) : nullptr;
    case vxtByteArray: return WideEnoughArray(targetField, 8) ? Plain<C>(&Copy4, method) : nullptr;
    default:
      if (!IsText(t)) return nullptr;
      return MakeObject<C>(sourceField, targetField, best ? &TimeToText<false> : &TimeToText<true>, method, true);
  }
}

std::unique_ptr<TvxBaseFieldMapper> TvxDateTimeMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  if (sourceField->GetFieldType() != vxtDateTime) return nullptr;
  using C = TvxDateTimeMapper;
  bool best = vxIsBestFit(mapperDescriptor);
  TvxFieldType t = targetField->GetFieldType();
  switch (t) {
    case vxtDate: return Plain<C>(best ? &DateTimeToDate<false> : &DateTimeToDate<true>, method);
    case vxtTime: return Plain<C>(best ? &DateTimeToTime<false> : &DateTimeToTime<true>, method);
    case vxtDateTime: return Plain<C>(&Copy8, method);
    case vxtByteArray: return WideEnoughArray(targetField, 8) ? Plain<C>(&Copy8, method) : nullptr;
    default:
      if (!IsText(t)) return nullptr;
      return MakeObject<C>(sourceField, targetField, best ? &DateTimeToText<false> : &DateTimeToText<true>, method,
                           true);
  }
}

std::unique_ptr<TvxBaseFieldMapper> TvxGuidMapper::GetConverter(VX_GET_CONVERTER_PARAMS) {
  method.Clear();
  if (sourceField->GetFieldType() != vxtGuid) return nullptr;
  using C = TvxGuidMapper;
  TvxFieldType t = targetField->GetFieldType();
  switch (t) {
    case vxtGuid: return Plain<C>(&Copy16, method);
    case vxtByteArray: return WideEnoughArray(targetField, 16) ? Plain<C>(&Copy16, method) : nullptr;
    default:
      if (!IsText(t) || targetField->GetUnits() < 38 || TextCapacity(t, targetField->GetLength()) < 38) return nullptr;
      return Plain<C>(t == vxtShortString  ? &GuidToText<vxtShortString>
                      : t == vxtNullString ? &GuidToText<vxtNullString>
                                           : &GuidToText<vxtWideString>,
                      method);
  }
}
