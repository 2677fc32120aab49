// Conversion between engine record fields and the dataset framework's field buffers.
#include "vxdbConversion.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "vxdbBase.h"
#include "vxllBytes.h"
#include "vxllFiler.h"
#include "vxllFormatSettings.h"
#include "vxllUtils.h"
#include "vxosError.h"
#include "vxosNls.h"
#include "vxsdFmtBcd.h"

namespace {

constexpr int32_t kInvalidTransformation = 10002;
constexpr int32_t kRecRevReadOnly = 10502;
constexpr const char* kMsgRecRevReadOnly = "RecRev fields are read-only";
constexpr const char* kMsgInsufficientSize = "Insufficient field size after translation into storage codepage";
constexpr int32_t kShortStringWideLimit = 256;
constexpr int32_t kNullStringWideLimit = 65536;

const TvxBasePlatformFieldMapper* g_engineRegistry[128] = {};
const TvxBasePlatformFieldMapper* g_platformRegistry[128] = {};

using vxll::Load;
using vxll::Store;

// F2: a value outside the engine type's range.
[[noreturn]] void OutOfRange(const char* typeName, const std::string& value, const std::string& low,
                             const std::string& high) {
  throw EvxDatabaseError::CreatePlainCodeMsg(
      kInvalidTransformation, vxFormat("Invalid field transformation: %s is outside the range of a %s field (%s to %s)",
                                       value.c_str(), typeName, low.c_str(), high.c_str()));
}

// Length of a zero-terminated 8-bit text, at most `limit` bytes (F1).
int32_t TextLength(const void* p, int32_t limit) {
  if (limit <= 0) return 0;
  const void* z = std::memchr(p, 0, static_cast<size_t>(limit));
  return z ? static_cast<int32_t>(static_cast<const char*>(z) - static_cast<const char*>(p)) : limit;
}

// Length of a zero-terminated UTF-16 text, at most `limit` units (F1).
int32_t WideLength(const void* p, int32_t limit) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (int32_t i = 0; i < limit; ++i)
    if (b[2 * i] == 0 && b[2 * i + 1] == 0) return i;
  return limit < 0 ? 0 : limit;
}

int32_t TrimBlanks(const char* p, int32_t n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  return n;
}

int32_t TrimWideBlanks(const void* p, int32_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0 && b[2 * (n - 1)] == ' ' && b[2 * (n - 1) + 1] == 0) --n;
  return n;
}

// Text, blanks up to `padding`, zero byte at `padding`.
void WritePadded(char* target, const char* text, int32_t n, int32_t padding) {
  if (n > padding) n = padding;
  std::memcpy(target, text, static_cast<size_t>(n));
  std::memset(target + n, ' ', static_cast<size_t>(padding - n));
  target[padding] = 0;
}

void WriteWidePadded(void* target, const void* text, int32_t n, int32_t padding) {
  if (n > padding) n = padding;
  auto* t = static_cast<uint8_t*>(target);
  std::memcpy(t, text, static_cast<size_t>(n) * 2);
  for (int32_t i = n; i < padding; ++i) {
    t[2 * i] = ' ';
    t[2 * i + 1] = 0;
  }
  t[2 * padding] = 0;
  t[2 * padding + 1] = 0;
}

}  // namespace

// ==== registries and entry points ================================================================

const TvxBasePlatformFieldMapper* vxEngineFieldMapperClass(TvxFieldType type) {
  return g_engineRegistry[static_cast<uint8_t>(type) & 0x7F];
}

const TvxBasePlatformFieldMapper* vxPlatformFieldMapperClass(TFieldType type) {
  return g_platformRegistry[static_cast<uint8_t>(type) & 0x7F];
}

void vxRegisterEngineFieldMapper(const TvxBasePlatformFieldMapper* cls) {
  if (cls) g_engineRegistry[static_cast<uint8_t>(cls->EngineFieldType()) & 0x7F] = cls;
}

void vxRegisterPlatformFieldMapper(TFieldType type, const TvxBasePlatformFieldMapper* cls) {
  g_platformRegistry[static_cast<uint8_t>(type) & 0x7F] = cls;
}

void TvxBasePlatformFieldMapper::GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type,
                                                 TFieldAttributes& attributes, int32_t& size) const {
  (void)field;
  (void)attributes;
  type = PlatformFieldType();
  size = 0;
}

void TvxBasePlatformFieldMapper::GetEngineType(TFieldType platformType, int32_t platformSize, int32_t& engineLength,
                                               TvxFieldType& engineType) const {
  (void)platformType;
  engineType = EngineFieldType();
  int32_t units = UnitsFromPlatformSize(platformSize);
  int32_t decimals = 0;
  bool required = false;
  engineLength = 0;
  TvxFieldDescriptor::CalcLength(engineType, units, decimals, required, engineLength);
}

TvxBasePlatformFieldMapper* TvxBasePlatformFieldMapper::GetMappersFor(TvxFieldDescriptor* field,
                                                                      TvxPlatformFieldMapperMethod& toPlatform,
                                                                      TvxPlatformFieldMapperMethod& toEngine) {
  toPlatform = {};
  toEngine = {};
  if (!field || field->GetHidden()) return nullptr;
  const TvxBasePlatformFieldMapper* cls = vxEngineFieldMapperClass(field->GetFieldType());
  if (!cls) return nullptr;
  return cls->GetMappers(field, toPlatform, toEngine);
}

void TvxBasePlatformFieldMapper::GetFieldDefInfoFor(TvxFieldDescriptor* field, TFieldType& type,
                                                    TFieldAttributes& attributes, int32_t& size) {
  type = ftUnknown;
  attributes = 0;
  size = 0;
  if (!field) return;
  if (field->GetHidden()) attributes |= faHiddenCol | faReadonly;
  if (field->GetRequired()) attributes |= faRequired;
  if (const TvxBasePlatformFieldMapper* cls = vxEngineFieldMapperClass(field->GetFieldType()))
    cls->GetFieldDefInfo(field, type, attributes, size);
}

void TvxBasePlatformFieldMapper::GetEngineTypeFor(TFieldType platformType, int32_t platformSize,
                                                  int32_t& engineLength, TvxFieldType& engineType) {
  engineLength = 0;
  if (const TvxBasePlatformFieldMapper* cls = vxPlatformFieldMapperClass(platformType))
    cls->GetEngineType(platformType, platformSize, engineLength, engineType);
}

// ==== static converters ============================================================================

void TvxStaticPlatformFieldMapper::GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type,
                                                   TFieldAttributes& attributes, int32_t& size) const {
  (void)field;
  (void)attributes;
  type = PlatformFieldType();
  size = PlatformFieldSize();
}

TvxBasePlatformFieldMapper* TvxStaticPlatformFieldMapper::GetMappers(TvxFieldDescriptor* field,
                                                                     TvxPlatformFieldMapperMethod& toPlatform,
                                                                     TvxPlatformFieldMapperMethod& toEngine) const {
  (void)field;
  toPlatform = Bind(&TvxStaticPlatformFieldMapper::MapOrvaneDataToPlatform);
  toEngine = Bind(&TvxStaticPlatformFieldMapper::MapPlatformDataToOrvane);
  return nullptr;
}

int32_t TvxBooleanPlatformFieldMapper::PlainCopySize() const { return 0; }
void TvxBooleanPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<int16_t>(target, Load<uint8_t>(source) != 0 ? -1 : 0);
}
void TvxBooleanPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<uint8_t>(target, Load<int16_t>(source) != 0 ? 0xFF : 0);
}

int32_t TvxAnsiCharPlatformFieldMapper::PlainCopySize() const { return 0; }
void TvxAnsiCharPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  auto* t = static_cast<uint8_t*>(target);
  t[0] = Load<uint8_t>(source);
  t[1] = 0;
}
void TvxAnsiCharPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<uint8_t>(target, Load<uint8_t>(source));
}

int32_t TvxWideCharPlatformFieldMapper::PlainCopySize() const { return 0; }
void TvxWideCharPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<uint16_t>(target, Load<uint16_t>(source));
  Store<uint16_t>(static_cast<uint8_t*>(target) + 2, 0);
}
void TvxWideCharPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<uint16_t>(target, Load<uint16_t>(source));
}

int32_t TvxByte8PlatformFieldMapper::PlainCopySize() const { return 0; }
void TvxByte8PlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<uint16_t>(target, Load<uint8_t>(source));
}
void TvxByte8PlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  const uint16_t v = Load<uint16_t>(source);
  if (v > 0xFF) OutOfRange("Byte", std::to_string(v), "0", "255");  // F2
  Store<uint8_t>(target, static_cast<uint8_t>(v));
}

int32_t TvxWord16PlatformFieldMapper::PlainCopySize() const { return 2; }
void TvxWord16PlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<uint16_t>(target, Load<uint16_t>(source));
}
void TvxWord16PlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<uint16_t>(target, Load<uint16_t>(source));
}

int32_t TvxWord32PlatformFieldMapper::PlainCopySize() const { return 4; }
void TvxWord32PlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<uint32_t>(target, Load<uint32_t>(source));
}
void TvxWord32PlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<uint32_t>(target, Load<uint32_t>(source));
}

int32_t TvxAutoIncPlatformFieldMapper::PlainCopySize() const { return 4; }
void TvxAutoIncPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<uint32_t>(target, Load<uint32_t>(source));
}
void TvxAutoIncPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<uint32_t>(target, Load<uint32_t>(source));
}

void TvxRecRevPlatformFieldMapper::GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type,
                                                   TFieldAttributes& attributes, int32_t& size) const {
  TvxWord32PlatformFieldMapper::GetFieldDefInfo(field, type, attributes, size);
  attributes |= faReadonly;
}
void TvxRecRevPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  (void)source;
  (void)target;
  throw EvxDatabaseError::CreatePlainCodeMsg(kRecRevReadOnly, kMsgRecRevReadOnly);  // F3
}

int32_t TvxInt8PlatformFieldMapper::PlainCopySize() const { return 0; }
void TvxInt8PlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<int16_t>(target, Load<int8_t>(source));
}
void TvxInt8PlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  const int16_t v = Load<int16_t>(source);
  if (v < -128 || v > 127) OutOfRange("Int8", std::to_string(v), "-128", "127");  // F2
  Store<int8_t>(target, static_cast<int8_t>(v));
}

int32_t TvxInt16PlatformFieldMapper::PlainCopySize() const { return 2; }
void TvxInt16PlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<int16_t>(target, Load<int16_t>(source));
}
void TvxInt16PlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<int16_t>(target, Load<int16_t>(source));
}

int32_t TvxInt32PlatformFieldMapper::PlainCopySize() const { return 4; }
void TvxInt32PlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<int32_t>(target, Load<int32_t>(source));
}
void TvxInt32PlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<int32_t>(target, Load<int32_t>(source));
}

int32_t TvxInt64PlatformFieldMapper::PlainCopySize() const { return 8; }
void TvxInt64PlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<int64_t>(target, Load<int64_t>(source));
}
void TvxInt64PlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<int64_t>(target, Load<int64_t>(source));
}

#define VX_COPY64_MAPPER(Cls)                                                              \
  int32_t Cls::PlainCopySize() const { return 8; }                                         \
  void Cls::MapOrvaneDataToPlatform(const void* source, void* target) const {              \
    Store<uint64_t>(target, Load<uint64_t>(source));                                       \
  }                                                                                        \
  void Cls::MapPlatformDataToOrvane(const void* source, void* target) const {              \
    Store<uint64_t>(target, Load<uint64_t>(source));                                       \
  }
VX_COPY64_MAPPER(TvxBlobPlatformFieldMapper)
VX_COPY64_MAPPER(TvxMemoPlatformFieldMapper)
VX_COPY64_MAPPER(TvxWideMemoPlatformFieldMapper)
VX_COPY64_MAPPER(TvxGraphicPlatformFieldMapper)
VX_COPY64_MAPPER(TvxDoublePlatformFieldMapper)
VX_COPY64_MAPPER(TvxDateTimePlatformFieldMapper)
VX_COPY64_MAPPER(TvxIntervalPlatformFieldMapper)
#undef VX_COPY64_MAPPER

int32_t TvxSinglePlatformFieldMapper::PlainCopySize() const { return 0; }
void TvxSinglePlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<double>(target, static_cast<double>(Load<float>(source)));
}
void TvxSinglePlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<float>(target, static_cast<float>(Load<double>(source)));
}

int32_t TvxExtendedPlatformFieldMapper::PlainCopySize() const { return 0; }
void TvxExtendedPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<double>(target, vxExtendedToDouble(static_cast<const uint8_t*>(source)));
}
void TvxExtendedPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  uint8_t ext[10];
  vxDoubleToExtended(Load<double>(source), ext);
  std::memcpy(target, ext, sizeof ext);
}

int32_t TvxCurrencyPlatformFieldMapper::PlainCopySize() const { return 0; }
void TvxCurrencyPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<double>(target, static_cast<double>(Load<int64_t>(source)) / 10000.0);
}
void TvxCurrencyPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  const double value = Load<double>(source);
  const double scaled = std::nearbyint(value * 10000.0);  // to nearest, ties to even
  // F2: 2^63 is the first double beyond the 64-bit range.
  if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0))
    OutOfRange("Currency", vxFormat("%g", value), "-922337203685477.5808", "922337203685477.5807");
  Store<int64_t>(target, static_cast<int64_t>(scaled));
}

void TvxGuidPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  const auto* b = static_cast<const uint8_t*>(source);
  TvxGuid g;
  g.D1 = Load<uint32_t>(b);
  g.D2 = Load<uint16_t>(b + 4);
  g.D3 = Load<uint16_t>(b + 6);
  std::memcpy(g.D4, b + 8, 8);
  const std::string text = g.ToString();
  std::memcpy(target, text.c_str(), text.size() + 1);
}
void TvxGuidPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  const std::string text(static_cast<const char*>(source), static_cast<size_t>(TextLength(source, 38)));
  TvxGuid g;
  if (!TvxGuid::TryParse(text, g)) throw EvxConvertError::CreateMsg(vxFormat("'%s' is not a valid GUID value", text.c_str()));
  auto* b = static_cast<uint8_t*>(target);
  Store<uint32_t>(b, g.D1);
  Store<uint16_t>(b + 4, g.D2);
  Store<uint16_t>(b + 6, g.D3);
  std::memcpy(b + 8, g.D4, 8);
}

int32_t TvxDatePlatformFieldMapper::PlainCopySize() const { return 4; }
void TvxDatePlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<int32_t>(target, Load<int32_t>(source));
}
void TvxDatePlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<int32_t>(target, Load<int32_t>(source));
}

int32_t TvxTimePlatformFieldMapper::PlainCopySize() const { return 4; }
void TvxTimePlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  Store<int32_t>(target, Load<int32_t>(source));
}
void TvxTimePlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  Store<int32_t>(target, Load<int32_t>(source));
}

// ==== BCD =========================================================================================

void TvxInstantiatedPlatformFieldMapper::GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type,
                                                         TFieldAttributes& attributes, int32_t& size) const {
  (void)field;
  (void)attributes;
  type = PlatformFieldType();
  size = PlatformFieldSize();
}

TvxBcdPlatformFieldMapper::TvxBcdPlatformFieldMapper(int32_t units, int32_t decimals)
    : precision_(units), decimals_(decimals) {
  if (precision_ == 0) {
    if (decimals_ < 1 || decimals_ > 4) decimals_ = 4;
    precision_ = decimals_ + 16;
  }
  needNormalise_ = !(decimals_ == 4 && precision_ == 20);
}

TvxBcdPlatformFieldMapper* TvxBcdPlatformFieldMapper::Create(TvxFieldDescriptor* field) {
  return new TvxBcdPlatformFieldMapper(field->GetUnits(), field->GetDecimals());
}

TvxBasePlatformFieldMapper* TvxBcdPlatformFieldMapper::GetMappers(TvxFieldDescriptor* field,
                                                                  TvxPlatformFieldMapperMethod& toPlatform,
                                                                  TvxPlatformFieldMapperMethod& toEngine) const {
  TvxBcdPlatformFieldMapper* instance = Create(field);
  toPlatform = instance->Bind(&TvxBcdPlatformFieldMapper::MapOrvaneDataToPlatform);
  toEngine = instance->Bind(&TvxBcdPlatformFieldMapper::MapPlatformDataToOrvane);
  return instance;
}

void TvxBcdPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  TvxBcd bcd;
  vxCurrencyToBcdFieldCheck(Load<int64_t>(source), &bcd, 32, 4, 0);
  std::memcpy(target, &bcd, sizeof bcd);
}

void TvxBcdPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  TvxBcd bcd;
  std::memcpy(&bcd, source, sizeof bcd);
  if (needNormalise_) {
    TvxBcd fitted;
    vxBcdToBcdFieldCheck(bcd, &fitted, precision_, decimals_, vxBcdLossBelow);
    bcd = fitted;
  }
  int64_t currency = 0;
  if (!vxBcdToCurr(bcd, currency)) throw EvxBcdOverflow::CreateCodeMsg(vxBcdOverflowCode, "BCD overflow");
  Store<int64_t>(target, currency);
}

// ==== variable-size converters =====================================================================

void TvxVariableSizePlatformFieldMapper::GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type,
                                                         TFieldAttributes& attributes, int32_t& size) const {
  (void)attributes;
  type = PlatformFieldType();
  size = field ? field->GetUnits() : units_;
}

TvxBasePlatformFieldMapper* TvxVariableSizePlatformFieldMapper::GetMappers(
    TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform, TvxPlatformFieldMapperMethod& toEngine) const {
  TvxVariableSizePlatformFieldMapper* instance = vsCreate(field->GetUnits());
  try {
    instance->vsBind(field, toPlatform, toEngine);
  } catch (...) {
    delete instance;
    throw;
  }
  return instance;
}

void TvxVariableSizePlatformFieldMapper::vsBind(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
                                                TvxPlatformFieldMapperMethod& toEngine) {
  (void)field;
  toPlatform = Bind(&TvxVariableSizePlatformFieldMapper::MapOrvaneDataToPlatform);
  toEngine = Bind(&TvxVariableSizePlatformFieldMapper::MapPlatformDataToOrvane);
}

TvxVariableSizePlatformFieldMapper* TvxByteArrayPlatformFieldMapper::vsCreate(int32_t units) const {
  return new TvxByteArrayPlatformFieldMapper(units);
}
void TvxByteArrayPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  std::memcpy(target, source, static_cast<size_t>(units_));
}
void TvxByteArrayPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  std::memcpy(target, source, static_cast<size_t>(units_));
}

void TvxBasePaddingPlatformFieldMapper::SetPadding(int32_t padding) {
  if (padding < 0) padding = 0;
  if (padding > units_) padding = units_;  // F1: never beyond the field
  padding_ = static_cast<uint16_t>(padding);
}

void TvxBasePaddingPlatformFieldMapper::GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type,
                                                        TFieldAttributes& attributes, int32_t& size) const {
  TvxVariableSizePlatformFieldMapper::GetFieldDefInfo(field, type, attributes, size);
  if (field && field->GetDecimals() > 0) attributes |= faFixed;
}

void TvxBasePaddingPlatformFieldMapper::vsBind(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
                                               TvxPlatformFieldMapperMethod& toEngine) {
  TvxVariableSizePlatformFieldMapper::vsBind(field, toPlatform, toEngine);
  SetPadding(field ? field->GetDecimals() : 0);
  if (padding_ > 0) {
    toPlatform = Bind(&TvxBasePaddingPlatformFieldMapper::MapOrvaneDataToPlatformPadded);
    toEngine = Bind(&TvxBasePaddingPlatformFieldMapper::MapPlatformDataToOrvanePadded);
  }
}

// ---- wide strings

TvxVariableSizePlatformFieldMapper* TvxWideStringPlatformFieldMapper::vsCreate(int32_t units) const {
  return new TvxWideStringPlatformFieldMapper(units);
}
void TvxWideStringPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  const int32_t n = WideLength(source, units_);
  std::memcpy(target, source, static_cast<size_t>(n) * 2);
  Store<uint16_t>(static_cast<uint8_t*>(target) + 2 * n, 0);
}
void TvxWideStringPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  const int32_t n = WideLength(source, units_);
  std::memcpy(target, source, static_cast<size_t>(n) * 2);
  Store<uint16_t>(static_cast<uint8_t*>(target) + 2 * n, 0);
}
void TvxWideStringPlatformFieldMapper::MapOrvaneDataToPlatformPadded(const void* source, void* target) const {
  WriteWidePadded(target, source, WideLength(source, units_), padding_);
}
void TvxWideStringPlatformFieldMapper::MapPlatformDataToOrvanePadded(const void* source, void* target) const {
  const int32_t n = TrimWideBlanks(source, WideLength(source, units_));
  std::memcpy(target, source, static_cast<size_t>(n) * 2);
  Store<uint16_t>(static_cast<uint8_t*>(target) + 2 * n, 0);
}

// ---- 8-bit strings

void TvxBaseStringPlatformFieldMapper::SetField(TField* field) { field_ = dynamic_cast<TStringField*>(field); }

void TvxBaseStringPlatformFieldMapper::vsBind(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
                                              TvxPlatformFieldMapperMethod& toEngine) {
  TvxBasePaddingPlatformFieldMapper::vsBind(field, toPlatform, toEngine);
  codePage_ = 0;
  if (field)
    if (TvxLocaleDescriptor* locale = field->GetLocaleDescriptor()) codePage_ = locale->GetStorageCodePage();
  if (codePage_ == 0) return;
  if (padding_ > 0) {
    toPlatform = Bind(&TvxBaseStringPlatformFieldMapper::MapOrvaneDataToPlatformTranslatePadded);
    toEngine = Bind(&TvxBaseStringPlatformFieldMapper::MapPlatformDataToOrvaneTranslatePadded);
  } else {
    toPlatform = Bind(&TvxBaseStringPlatformFieldMapper::MapOrvaneDataToPlatformTranslate);
    toEngine = Bind(&TvxBaseStringPlatformFieldMapper::MapPlatformDataToOrvaneTranslate);
  }
}

std::string TvxBaseStringPlatformFieldMapper::bsToPlatform(const char* text, int32_t length, int32_t wideLimit,
                                                           int32_t limit) const {
  if (length <= 0) return {};
  std::vector<char16_t> wide(static_cast<size_t>(wideLimit));
  const int w = vxos::MultiByteToWideChar(codePage_, 0, text, length, wide.data(), wideLimit);
  if (w <= 0) vxRaiseLastOSErrorUnknown();
  std::string out(static_cast<size_t>(limit), '\0');
  const int n = limit > 0 ? vxos::WideCharToMultiByte(vxDefaultCodePage, 0, wide.data(), w, out.data(), limit) : 0;
  if (n <= 0) vxRaiseLastOSErrorUnknown();
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string TvxBaseStringPlatformFieldMapper::bsToEngine(const char* text, int32_t length, int32_t wideLimit,
                                                         int32_t limit, bool trimBlanks, const char* routine) const {
  auto fail = [&]() {
    if (vxos::GetLastError() == vxos::ERROR_INSUFFICIENT_BUFFER)
      throw EvxDatabaseError::CreatePlainMsg(kMsgInsufficientSize);
    vxRaiseLastOSError(vxFormat("%s.%s", ClassName(), routine), 0);
  };
  if (length <= 0) return {};
  std::vector<char16_t> wide(static_cast<size_t>(wideLimit));
  int w = vxos::MultiByteToWideChar(vxDefaultCodePage, 0, text, length, wide.data(), wideLimit);
  if (w <= 0) fail();
  if (trimBlanks)
    while (w > 0 && wide[static_cast<size_t>(w - 1)] == u' ') --w;
  if (w == 0) return {};
  std::string out(static_cast<size_t>(limit), '\0');
  const int n = limit > 0 ? vxos::WideCharToMultiByte(codePage_, 0, wide.data(), w, out.data(), limit) : 0;
  if (n <= 0) {
    if (limit <= 0) vxos::SetLastError(vxos::ERROR_INSUFFICIENT_BUFFER);
    fail();
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

// vxtShortString: [length byte][units characters].
TvxVariableSizePlatformFieldMapper* TvxShortStringPlatformFieldMapper::vsCreate(int32_t units) const {
  return new TvxShortStringPlatformFieldMapper(units);
}

namespace {
int32_t ShortLength(const void* source, int32_t units) {
  int32_t n = static_cast<const uint8_t*>(source)[0];
  return n > units ? units : n;  // F1
}
void StoreShort(void* target, const char* text, int32_t n) {
  auto* t = static_cast<uint8_t*>(target);
  t[0] = static_cast<uint8_t>(n);
  std::memcpy(t + 1, text, static_cast<size_t>(n));
}
}  // namespace

void TvxShortStringPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  const int32_t n = ShortLength(source, units_);
  std::memcpy(target, static_cast<const char*>(source) + 1, static_cast<size_t>(n));
  static_cast<char*>(target)[n] = 0;
}
void TvxShortStringPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  StoreShort(target, static_cast<const char*>(source), TextLength(source, units_));
}
void TvxShortStringPlatformFieldMapper::MapOrvaneDataToPlatformPadded(const void* source, void* target) const {
  WritePadded(static_cast<char*>(target), static_cast<const char*>(source) + 1, ShortLength(source, units_), padding_);
}
void TvxShortStringPlatformFieldMapper::MapPlatformDataToOrvanePadded(const void* source, void* target) const {
  const auto* s = static_cast<const char*>(source);
  StoreShort(target, s, TrimBlanks(s, TextLength(source, units_)));
}
void TvxShortStringPlatformFieldMapper::MapOrvaneDataToPlatformTranslate(const void* source, void* target) const {
  if (!bsTranslating()) return MapOrvaneDataToPlatform(source, target);
  const std::string text =
      bsToPlatform(static_cast<const char*>(source) + 1, ShortLength(source, units_), kShortStringWideLimit, units_);
  std::memcpy(target, text.data(), text.size());
  static_cast<char*>(target)[text.size()] = 0;
}
void TvxShortStringPlatformFieldMapper::MapPlatformDataToOrvaneTranslate(const void* source, void* target) const {
  if (!bsTranslating()) return MapPlatformDataToOrvane(source, target);
  const std::string text = bsToEngine(static_cast<const char*>(source), TextLength(source, units_),
                                      kShortStringWideLimit, units_, false, "MapPlatformDataToOrvaneTranslate");
  StoreShort(target, text.data(), static_cast<int32_t>(text.size()));
}
void TvxShortStringPlatformFieldMapper::MapOrvaneDataToPlatformTranslatePadded(const void* source,
                                                                               void* target) const {
  if (!bsTranslating()) return MapOrvaneDataToPlatformPadded(source, target);
  const std::string text =
      bsToPlatform(static_cast<const char*>(source) + 1, ShortLength(source, units_), kShortStringWideLimit, units_);
  WritePadded(static_cast<char*>(target), text.data(), static_cast<int32_t>(text.size()), padding_);
}
void TvxShortStringPlatformFieldMapper::MapPlatformDataToOrvaneTranslatePadded(const void* source,
                                                                               void* target) const {
  if (!bsTranslating()) return MapPlatformDataToOrvanePadded(source, target);
  const std::string text = bsToEngine(static_cast<const char*>(source), TextLength(source, units_),
                                      kShortStringWideLimit, units_, true, "MapPlatformDataToOrvaneTranslatePadded");
  StoreShort(target, text.data(), static_cast<int32_t>(text.size()));
}

// vxtNullString: [units characters][zero byte].
TvxVariableSizePlatformFieldMapper* TvxNullStringPlatformFieldMapper::vsCreate(int32_t units) const {
  return new TvxNullStringPlatformFieldMapper(units);
}

namespace {
void StoreNull(void* target, const char* text, int32_t n) {
  std::memcpy(target, text, static_cast<size_t>(n));
  static_cast<char*>(target)[n] = 0;
}
}  // namespace

void TvxNullStringPlatformFieldMapper::MapOrvaneDataToPlatform(const void* source, void* target) const {
  StoreNull(target, static_cast<const char*>(source), TextLength(source, units_));
}
void TvxNullStringPlatformFieldMapper::MapPlatformDataToOrvane(const void* source, void* target) const {
  StoreNull(target, static_cast<const char*>(source), TextLength(source, units_));
}
void TvxNullStringPlatformFieldMapper::MapOrvaneDataToPlatformPadded(const void* source, void* target) const {
  WritePadded(static_cast<char*>(target), static_cast<const char*>(source), TextLength(source, units_), padding_);
}
void TvxNullStringPlatformFieldMapper::MapPlatformDataToOrvanePadded(const void* source, void* target) const {
  const auto* s = static_cast<const char*>(source);
  StoreNull(target, s, TrimBlanks(s, TextLength(source, units_)));
}
// The stored text up to its terminator is translated (the zero bytes behind
// it carry nothing), so that a padded field is padded after its text.
void TvxNullStringPlatformFieldMapper::MapOrvaneDataToPlatformTranslate(const void* source, void* target) const {
  if (!bsTranslating()) return MapOrvaneDataToPlatform(source, target);
  const std::string text =
      bsToPlatform(static_cast<const char*>(source), TextLength(source, units_), kNullStringWideLimit, units_);
  StoreNull(target, text.data(), static_cast<int32_t>(text.size()));
}
void TvxNullStringPlatformFieldMapper::MapPlatformDataToOrvaneTranslate(const void* source, void* target) const {
  if (!bsTranslating()) return MapPlatformDataToOrvane(source, target);
  const std::string text = bsToEngine(static_cast<const char*>(source), TextLength(source, units_),
                                      kNullStringWideLimit, units_, false, "MapPlatformDataToOrvaneTranslate");
  StoreNull(target, text.data(), static_cast<int32_t>(text.size()));
}
void TvxNullStringPlatformFieldMapper::MapOrvaneDataToPlatformTranslatePadded(const void* source,
                                                                              void* target) const {
  if (!bsTranslating()) return MapOrvaneDataToPlatformPadded(source, target);
  const std::string text =
      bsToPlatform(static_cast<const char*>(source), TextLength(source, units_), kNullStringWideLimit, units_);
  WritePadded(static_cast<char*>(target), text.data(), static_cast<int32_t>(text.size()), padding_);
}
void TvxNullStringPlatformFieldMapper::MapPlatformDataToOrvaneTranslatePadded(const void* source,
                                                                              void* target) const {
  if (!bsTranslating()) return MapPlatformDataToOrvanePadded(source, target);
  const std::string text = bsToEngine(static_cast<const char*>(source), TextLength(source, units_),
                                      kNullStringWideLimit, units_, true, "MapPlatformDataToOrvaneTranslatePadded");
  StoreNull(target, text.data(), static_cast<int32_t>(text.size()));
}

// ==== unit start-up ================================================================================

namespace {
// The prototypes ("classes"), made on first use and never destroyed.
template <class C, class... A>
const C* ClassOf(A... args) {
  static const C* const prototype = new C(args...);
  return prototype;
}
}  // namespace

void vxdbConversionStartup() {
  const TvxBasePlatformFieldMapper* engineClasses[] = {
      ClassOf<TvxBooleanPlatformFieldMapper>(),   ClassOf<TvxAnsiCharPlatformFieldMapper>(),
      ClassOf<TvxWideCharPlatformFieldMapper>(),  ClassOf<TvxByte8PlatformFieldMapper>(),
      ClassOf<TvxWord16PlatformFieldMapper>(),    ClassOf<TvxWord32PlatformFieldMapper>(),
      ClassOf<TvxInt8PlatformFieldMapper>(),      ClassOf<TvxInt16PlatformFieldMapper>(),
      ClassOf<TvxInt32PlatformFieldMapper>(),     ClassOf<TvxInt64PlatformFieldMapper>(),
      ClassOf<TvxAutoIncPlatformFieldMapper>(),   ClassOf<TvxRecRevPlatformFieldMapper>(),
      ClassOf<TvxSinglePlatformFieldMapper>(),    ClassOf<TvxDoublePlatformFieldMapper>(),
      ClassOf<TvxExtendedPlatformFieldMapper>(),  ClassOf<TvxCurrencyPlatformFieldMapper>(),
      ClassOf<TvxBcdPlatformFieldMapper>(0, 4),   ClassOf<TvxDatePlatformFieldMapper>(),
      ClassOf<TvxTimePlatformFieldMapper>(),      ClassOf<TvxDateTimePlatformFieldMapper>(),
      ClassOf<TvxIntervalPlatformFieldMapper>(),  ClassOf<TvxBlobPlatformFieldMapper>(),
      ClassOf<TvxMemoPlatformFieldMapper>(),      ClassOf<TvxWideMemoPlatformFieldMapper>(),
      ClassOf<TvxGraphicPlatformFieldMapper>(),   ClassOf<TvxByteArrayPlatformFieldMapper>(0),
      ClassOf<TvxShortStringPlatformFieldMapper>(0), ClassOf<TvxNullStringPlatformFieldMapper>(0),
      ClassOf<TvxWideStringPlatformFieldMapper>(0),  ClassOf<TvxGuidPlatformFieldMapper>(),
  };
  for (const auto* cls : engineClasses) vxRegisterEngineFieldMapper(cls);

  const auto* blob = vxEngineFieldMapperClass(vxtBlob);
  const std::pair<TFieldType, TvxFieldType> platform[] = {
      {ftBoolean, vxtBoolean}, {ftWord, vxtWord16},          {ftSmallint, vxtInt16},  {ftInteger, vxtInt32},
      {ftLargeint, vxtInt64},  {ftAutoInc, vxtAutoInc},      {ftFloat, vxtDouble},    {ftCurrency, vxtCurrency},
      {ftBCD, vxtBCD},         {ftDate, vxtDate},            {ftTime, vxtTime},       {ftDateTime, vxtDateTime},
      {ftMemo, vxtBlobMemo},   {ftGraphic, vxtBlobGraphic},  {ftBytes, vxtByteArray}, {ftString, vxtNullString},
      {ftFixedChar, vxtNullString}, {ftWideString, vxtWideString}, {ftGuid, vxtGuid},
  };
  for (const auto& [pt, et] : platform) vxRegisterPlatformFieldMapper(pt, vxEngineFieldMapperClass(et));
  for (TFieldType t : {ftBlob, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary}) vxRegisterPlatformFieldMapper(t, blob);
}

void vxdbConversionShutdown() {
  for (auto& c : g_engineRegistry) c = nullptr;
  for (auto& c : g_platformRegistry) c = nullptr;
}
