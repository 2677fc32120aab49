// Conversion between engine record fields and the dataset framework's field
// buffers: one converter class per engine field type, saying which
// framework field type and size represent it and supplying the pair of
// routines (engine bytes -> framework buffer, framework buffer -> engine
// bytes) that a dataset calls for every non-null field value it reads or
// writes. Nulls are the dataset's (its record's null flags).
//
// Class references: every converter class has one prototype object (the
// "class"); the registries hold prototypes, and the class-level operations
// are virtual operations of the prototypes. Converters with per-field state
// (BCD, byte arrays, strings) hand out a new instance from GetMappers,
// which the caller owns and frees with its other converters.
//
// Two registries, filled once by the unit's start-up: engine type ->
// converter class (31 entries) and framework type -> converter class (42
// entries; only to find the engine type of a framework type).
//
// Invariants:
// F1. A routine reads at most the bytes of its source form and writes at
//     most the bytes of its target form: an engine field of the
//     descriptor's length, a framework buffer of vxdfNativeDataSize; a
//     stored length byte above the field's units is cut to the units.
// F2. A value is stored only when it fits: integers out of the engine
//     type's range and currency values beyond 64 bits raise 10002 and
//     change nothing; BCD digits above the field's precision raise 9985;
//     texts longer than the field are cut (as the engine defines), but a
//     translation that does not fit raises.
// F3. A record revision is never written through a converter (10502).
#pragma once
#include <cstdint>

#include "vxdfConsts.h"
#include "vxdfFields.h"
#include "vxllObjects.h"
#include "vxsdDataDictionary.h"

class TvxBasePlatformFieldMapper;

// A conversion routine bound to its converter: (source, target).
using TvxPlatformMapCode = void (TvxBasePlatformFieldMapper::*)(const void* source, void* target) const;
struct TvxPlatformFieldMapperMethod {
  TvxPlatformMapCode Code = nullptr;
  const TvxBasePlatformFieldMapper* Data = nullptr;
  explicit operator bool() const { return Code != nullptr; }
  void operator()(const void* source, void* target) const { (Data->*Code)(source, target); }
};

class TvxBasePlatformFieldMapper : public TvxObject {
  VX_CLASS_INFO(TvxBasePlatformFieldMapper, TvxObject)
 public:
  TvxBasePlatformFieldMapper() = default;
  TvxBasePlatformFieldMapper(const TvxBasePlatformFieldMapper&) = delete;
  TvxBasePlatformFieldMapper& operator=(const TvxBasePlatformFieldMapper&) = delete;

  // ---- class-level operations (of the prototype)
  virtual TvxFieldType EngineFieldType() const = 0;
  virtual TFieldType PlatformFieldType() const = 0;
  // Sets type and size (attributes may be added).
  virtual void GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type, TFieldAttributes& attributes,
                               int32_t& size) const;
  // Binds the routines; answers the new instance the caller owns, or
  // nullptr for a converter without state.
  virtual TvxBasePlatformFieldMapper* GetMappers(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
                                                 TvxPlatformFieldMapperMethod& toEngine) const = 0;
  // Engine type and length for a framework type and size.
  virtual void GetEngineType(TFieldType platformType, int32_t platformSize, int32_t& engineLength,
                             TvxFieldType& engineType) const;
  // Units of the engine field for a framework size; 0 for fixed sizes.
  virtual int32_t UnitsFromPlatformSize(int32_t size) const {
    (void)size;
    return 0;
  }
  // An instance operation: the 8-bit string converters keep a framework
  // string field (for its Transliterate flag).
  virtual void SetField(TField* field) { (void)field; }
  // The number of bytes that the engine-to-framework routine copies
  // unchanged (2, 4 or 8: the framework keeps the value as the engine
  // does), so that a reader may copy them itself; 0 when the routine
  // converts. A converter that replaces that routine answers again.
  virtual int32_t PlainCopySize() const { return 0; }

  // ---- the three entry points, the only readers of the registries
  // Nothing (and nullptr) for a hidden field or a type without converter.
  static TvxBasePlatformFieldMapper* GetMappersFor(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
                                                   TvxPlatformFieldMapperMethod& toEngine);
  // ftUnknown (no field definition) for a type without converter; hidden
  // fields get faHiddenCol and faReadonly, required ones faRequired.
  static void GetFieldDefInfoFor(TvxFieldDescriptor* field, TFieldType& type, TFieldAttributes& attributes,
                                 int32_t& size);
  // Engine length 0 first; without a converter the engine type is left.
  static void GetEngineTypeFor(TFieldType platformType, int32_t platformSize, int32_t& engineLength,
                               TvxFieldType& engineType);

 protected:
  // A routine of this converter.
  template <class C>
  TvxPlatformFieldMapperMethod Bind(void (C::*code)(const void*, void*) const) const {
    return TvxPlatformFieldMapperMethod{static_cast<TvxPlatformMapCode>(code), this};
  }
};

// Converters without state: their routines are bound to the prototype.
class TvxStaticPlatformFieldMapper : public TvxBasePlatformFieldMapper {
  VX_CLASS_INFO(TvxStaticPlatformFieldMapper, TvxBasePlatformFieldMapper)
 public:
  virtual int32_t PlatformFieldSize() const { return 0; }
  virtual void MapOrvaneDataToPlatform(const void* source, void* target) const = 0;
  virtual void MapPlatformDataToOrvane(const void* source, void* target) const = 0;
  void GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type, TFieldAttributes& attributes,
                       int32_t& size) const override;
  TvxBasePlatformFieldMapper* GetMappers(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
                                         TvxPlatformFieldMapperMethod& toEngine) const override;
};

#define VX_STATIC_MAPPER(Cls, Parent, EngineType, PlatformType)                                       \
  class Cls : public Parent {                                                                         \
    VX_CLASS_INFO(Cls, Parent)                                                                        \
   public:                                                                                            \
    TvxFieldType EngineFieldType() const override { return EngineType; }                              \
    TFieldType PlatformFieldType() const override { return PlatformType; }                            \
    void MapOrvaneDataToPlatform(const void* source, void* target) const override;                    \
    void MapPlatformDataToOrvane(const void* source, void* target) const override;                    \
    int32_t PlainCopySize() const override;                                                           \
  }

VX_STATIC_MAPPER(TvxBooleanPlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtBoolean, ftBoolean);
class TvxBaseCharPlatformFieldMapper : public TvxStaticPlatformFieldMapper {
  VX_CLASS_INFO(TvxBaseCharPlatformFieldMapper, TvxStaticPlatformFieldMapper)
 public:
  int32_t PlatformFieldSize() const override { return 1; }
};
VX_STATIC_MAPPER(TvxAnsiCharPlatformFieldMapper, TvxBaseCharPlatformFieldMapper, vxtChar, ftString);
VX_STATIC_MAPPER(TvxWideCharPlatformFieldMapper, TvxBaseCharPlatformFieldMapper, vxtWideChar, ftWideString);
// Writes raise 10002 outside 0..255 (the framework's word field admits more).
VX_STATIC_MAPPER(TvxByte8PlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtByte, ftWord);
VX_STATIC_MAPPER(TvxWord16PlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtWord16, ftWord);
VX_STATIC_MAPPER(TvxWord32PlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtWord32, ftInteger);
VX_STATIC_MAPPER(TvxAutoIncPlatformFieldMapper, TvxWord32PlatformFieldMapper, vxtAutoInc, ftAutoInc);
// Read-only: writes raise 10502 "RecRev fields are read-only" (F3).
class TvxRecRevPlatformFieldMapper : public TvxWord32PlatformFieldMapper {
  VX_CLASS_INFO(TvxRecRevPlatformFieldMapper, TvxWord32PlatformFieldMapper)
 public:
  TvxFieldType EngineFieldType() const override { return vxtRecRev; }
  void GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type, TFieldAttributes& attributes,
                       int32_t& size) const override;
  void MapPlatformDataToOrvane(const void* source, void* target) const override;
};
// Writes raise 10002 outside -128..127 (the framework's smallint admits more).
VX_STATIC_MAPPER(TvxInt8PlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtInt8, ftSmallint);
VX_STATIC_MAPPER(TvxInt16PlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtInt16, ftSmallint);
VX_STATIC_MAPPER(TvxInt32PlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtInt32, ftInteger);
VX_STATIC_MAPPER(TvxInt64PlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtInt64, ftLargeint);
// BLOB fields: the 8-byte BLOB number (contents go through BLOB streams).
class TvxBaseBlobPlatformFieldMapper : public TvxInt64PlatformFieldMapper {
  VX_CLASS_INFO(TvxBaseBlobPlatformFieldMapper, TvxInt64PlatformFieldMapper)
};
VX_STATIC_MAPPER(TvxBlobPlatformFieldMapper, TvxBaseBlobPlatformFieldMapper, vxtBlob, ftBlob);
VX_STATIC_MAPPER(TvxMemoPlatformFieldMapper, TvxBaseBlobPlatformFieldMapper, vxtBlobMemo, ftMemo);
VX_STATIC_MAPPER(TvxWideMemoPlatformFieldMapper, TvxMemoPlatformFieldMapper, vxtBlobWideMemo, ftMemo);
VX_STATIC_MAPPER(TvxGraphicPlatformFieldMapper, TvxBaseBlobPlatformFieldMapper, vxtBlobGraphic, ftGraphic);
class TvxBaseFloatPlatformFieldMapper : public TvxStaticPlatformFieldMapper {
  VX_CLASS_INFO(TvxBaseFloatPlatformFieldMapper, TvxStaticPlatformFieldMapper)
};
VX_STATIC_MAPPER(TvxSinglePlatformFieldMapper, TvxBaseFloatPlatformFieldMapper, vxtSingle, ftFloat);
VX_STATIC_MAPPER(TvxDoublePlatformFieldMapper, TvxBaseFloatPlatformFieldMapper, vxtDouble, ftFloat);
VX_STATIC_MAPPER(TvxExtendedPlatformFieldMapper, TvxBaseFloatPlatformFieldMapper, vxtExtended, ftFloat);
// Ten-thousandths <-> the value as a double; writes beyond 64 bits raise 10002.
VX_STATIC_MAPPER(TvxCurrencyPlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtCurrency, ftCurrency);
// The 16-byte GUID <-> its 38-character braced text.
class TvxGuidPlatformFieldMapper : public TvxStaticPlatformFieldMapper {
  VX_CLASS_INFO(TvxGuidPlatformFieldMapper, TvxStaticPlatformFieldMapper)
 public:
  TvxFieldType EngineFieldType() const override { return vxtGuid; }
  TFieldType PlatformFieldType() const override { return ftGuid; }
  int32_t PlatformFieldSize() const override { return 38; }
  void MapOrvaneDataToPlatform(const void* source, void* target) const override;
  // A malformed text raises EvxConvertError.
  void MapPlatformDataToOrvane(const void* source, void* target) const override;
};
VX_STATIC_MAPPER(TvxDatePlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtDate, ftDate);
VX_STATIC_MAPPER(TvxTimePlatformFieldMapper, TvxStaticPlatformFieldMapper, vxtTime, ftTime);
class TvxBaseDateTimePlatformFieldMapper : public TvxStaticPlatformFieldMapper {
  VX_CLASS_INFO(TvxBaseDateTimePlatformFieldMapper, TvxStaticPlatformFieldMapper)
};
VX_STATIC_MAPPER(TvxDateTimePlatformFieldMapper, TvxBaseDateTimePlatformFieldMapper, vxtDateTime, ftDateTime);
VX_STATIC_MAPPER(TvxIntervalPlatformFieldMapper, TvxBaseDateTimePlatformFieldMapper, vxtInterval, ftDateTime);

#undef VX_STATIC_MAPPER

// Converters with per-field state.
class TvxInstantiatedPlatformFieldMapper : public TvxBasePlatformFieldMapper {
  VX_CLASS_INFO(TvxInstantiatedPlatformFieldMapper, TvxBasePlatformFieldMapper)
 public:
  virtual int32_t PlatformFieldSize() const { return 0; }
  virtual void MapOrvaneDataToPlatform(const void* source, void* target) const = 0;
  virtual void MapPlatformDataToOrvane(const void* source, void* target) const = 0;
  void GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type, TFieldAttributes& attributes,
                       int32_t& size) const override;
};

// Engine BCD (a 64-bit integer of ten-thousandths) <-> the framework's
// 34-byte BCD record.
class TvxBcdPlatformFieldMapper : public TvxInstantiatedPlatformFieldMapper {
  VX_CLASS_INFO(TvxBcdPlatformFieldMapper, TvxInstantiatedPlatformFieldMapper)
 public:
  // Precision and decimals of the field (fdUnits, fdDecPl); precision 0
  // means 20 digits with 4 decimals (decimals 1 to 4 kept).
  TvxBcdPlatformFieldMapper(int32_t units, int32_t decimals);
  static TvxBcdPlatformFieldMapper* Create(TvxFieldDescriptor* field);

  TvxFieldType EngineFieldType() const override { return vxtBCD; }
  TFieldType PlatformFieldType() const override { return ftBCD; }
  TvxBasePlatformFieldMapper* GetMappers(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
                                         TvxPlatformFieldMapperMethod& toEngine) const override;
  // As a BCD of 32 digits with 4 decimals (9985 for a loss).
  void MapOrvaneDataToPlatform(const void* source, void* target) const override;
  // Fitted to precision and decimals first (surplus decimals dropped,
  // lost integer digits 9985), then to currency.
  void MapPlatformDataToOrvane(const void* source, void* target) const override;

  int32_t GetPrecision() const { return precision_; }
  int32_t GetDecimals() const { return decimals_; }
  bool GetNeedNormalise() const { return needNormalise_; }

 private:
  int32_t precision_;
  int32_t decimals_;
  bool needNormalise_;
};

// Converters of fields with units (byte arrays and texts).
class TvxVariableSizePlatformFieldMapper : public TvxBasePlatformFieldMapper {
  VX_CLASS_INFO(TvxVariableSizePlatformFieldMapper, TvxBasePlatformFieldMapper)
 public:
  explicit TvxVariableSizePlatformFieldMapper(int32_t units) : units_(units < 0 ? 0 : units) {}
  int32_t GetUnits() const { return units_; }
  virtual void MapOrvaneDataToPlatform(const void* source, void* target) const = 0;
  virtual void MapPlatformDataToOrvane(const void* source, void* target) const = 0;
  // Size = units (faFixed added by padding converters).
  void GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type, TFieldAttributes& attributes,
                       int32_t& size) const override;
  TvxBasePlatformFieldMapper* GetMappers(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
                                         TvxPlatformFieldMapperMethod& toEngine) const override;
  // A new instance of the same class for `units`.
  virtual TvxVariableSizePlatformFieldMapper* vsCreate(int32_t units) const = 0;
  // Chooses the routines of a new instance for the field.
  virtual void vsBind(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
                      TvxPlatformFieldMapperMethod& toEngine);

 protected:
  int32_t units_;
};

class TvxByteArrayPlatformFieldMapper : public TvxVariableSizePlatformFieldMapper {
  VX_CLASS_INFO(TvxByteArrayPlatformFieldMapper, TvxVariableSizePlatformFieldMapper)
 public:
  using TvxVariableSizePlatformFieldMapper::TvxVariableSizePlatformFieldMapper;
  TvxFieldType EngineFieldType() const override { return vxtByteArray; }
  TFieldType PlatformFieldType() const override { return ftBytes; }
  int32_t UnitsFromPlatformSize(int32_t size) const override { return size; }
  TvxVariableSizePlatformFieldMapper* vsCreate(int32_t units) const override;
  void MapOrvaneDataToPlatform(const void* source, void* target) const override;
  void MapPlatformDataToOrvane(const void* source, void* target) const override;
};

// Texts that may be padded with blanks to a fixed length (fdDecPl).
class TvxBasePaddingPlatformFieldMapper : public TvxVariableSizePlatformFieldMapper {
  VX_CLASS_INFO(TvxBasePaddingPlatformFieldMapper, TvxVariableSizePlatformFieldMapper)
 public:
  using TvxVariableSizePlatformFieldMapper::TvxVariableSizePlatformFieldMapper;
  uint16_t GetPadding() const { return padding_; }
  void SetPadding(int32_t padding);
  void GetFieldDefInfo(TvxFieldDescriptor* field, TFieldType& type, TFieldAttributes& attributes,
                       int32_t& size) const override;
  void vsBind(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
              TvxPlatformFieldMapperMethod& toEngine) override;
  virtual void MapOrvaneDataToPlatformPadded(const void* source, void* target) const = 0;
  virtual void MapPlatformDataToOrvanePadded(const void* source, void* target) const = 0;

 protected:
  uint16_t padding_ = 0;
};

class TvxWideStringPlatformFieldMapper : public TvxBasePaddingPlatformFieldMapper {
  VX_CLASS_INFO(TvxWideStringPlatformFieldMapper, TvxBasePaddingPlatformFieldMapper)
 public:
  using TvxBasePaddingPlatformFieldMapper::TvxBasePaddingPlatformFieldMapper;
  TvxFieldType EngineFieldType() const override { return vxtWideString; }
  TFieldType PlatformFieldType() const override { return ftWideString; }
  int32_t UnitsFromPlatformSize(int32_t size) const override { return size / 2 - 1; }
  TvxVariableSizePlatformFieldMapper* vsCreate(int32_t units) const override;
  void MapOrvaneDataToPlatform(const void* source, void* target) const override;
  void MapPlatformDataToOrvane(const void* source, void* target) const override;
  void MapOrvaneDataToPlatformPadded(const void* source, void* target) const override;
  void MapPlatformDataToOrvanePadded(const void* source, void* target) const override;
};

// 8-bit texts: translated between the thread's ANSI code page and the
// field's storage code page when the bound framework field transliterates.
class TvxBaseStringPlatformFieldMapper : public TvxBasePaddingPlatformFieldMapper {
  VX_CLASS_INFO(TvxBaseStringPlatformFieldMapper, TvxBasePaddingPlatformFieldMapper)
 public:
  using TvxBasePaddingPlatformFieldMapper::TvxBasePaddingPlatformFieldMapper;
  TFieldType PlatformFieldType() const override { return ftString; }
  int32_t UnitsFromPlatformSize(int32_t size) const override { return size - 1; }
  // Keeps a framework string field (nullptr for other fields).
  void SetField(TField* field) override;
  TStringField* GetField() const { return field_; }
  uint16_t GetCodePage() const { return codePage_; }
  void vsBind(TvxFieldDescriptor* field, TvxPlatformFieldMapperMethod& toPlatform,
              TvxPlatformFieldMapperMethod& toEngine) override;
  virtual void MapOrvaneDataToPlatformTranslate(const void* source, void* target) const = 0;
  virtual void MapPlatformDataToOrvaneTranslate(const void* source, void* target) const = 0;
  virtual void MapOrvaneDataToPlatformTranslatePadded(const void* source, void* target) const = 0;
  virtual void MapPlatformDataToOrvaneTranslatePadded(const void* source, void* target) const = 0;

 protected:
  // True when the bound field asks for translation now.
  bool bsTranslating() const { return field_ && field_->GetTransliterate(); }
  // Stored text (code page codePage_) -> text of the thread's ANSI code
  // page, at most `limit` bytes; raises the system error "[unknown]".
  std::string bsToPlatform(const char* text, int32_t length, int32_t wideLimit, int32_t limit) const;
  // Framework text -> stored code page, at most `limit` bytes, trailing
  // blanks removed first when asked; raises "Insufficient field size after
  // translation into storage codepage" when it does not fit.
  std::string bsToEngine(const char* text, int32_t length, int32_t wideLimit, int32_t limit, bool trimBlanks,
                         const char* routine) const;

  TStringField* field_ = nullptr;
  uint16_t codePage_ = 0;
};

// vxtShortString: a length byte, then up to units characters.
class TvxShortStringPlatformFieldMapper : public TvxBaseStringPlatformFieldMapper {
  VX_CLASS_INFO(TvxShortStringPlatformFieldMapper, TvxBaseStringPlatformFieldMapper)
 public:
  using TvxBaseStringPlatformFieldMapper::TvxBaseStringPlatformFieldMapper;
  TvxFieldType EngineFieldType() const override { return vxtShortString; }
  TvxVariableSizePlatformFieldMapper* vsCreate(int32_t units) const override;
  void MapOrvaneDataToPlatform(const void* source, void* target) const override;
  void MapPlatformDataToOrvane(const void* source, void* target) const override;
  void MapOrvaneDataToPlatformPadded(const void* source, void* target) const override;
  void MapPlatformDataToOrvanePadded(const void* source, void* target) const override;
  void MapOrvaneDataToPlatformTranslate(const void* source, void* target) const override;
  void MapPlatformDataToOrvaneTranslate(const void* source, void* target) const override;
  void MapOrvaneDataToPlatformTranslatePadded(const void* source, void* target) const override;
  void MapPlatformDataToOrvaneTranslatePadded(const void* source, void* target) const override;
};

// vxtNullString: up to units characters and a zero byte.
class TvxNullStringPlatformFieldMapper : public TvxBaseStringPlatformFieldMapper {
  VX_CLASS_INFO(TvxNullStringPlatformFieldMapper, TvxBaseStringPlatformFieldMapper)
 public:
  using TvxBaseStringPlatformFieldMapper::TvxBaseStringPlatformFieldMapper;
  TvxFieldType EngineFieldType() const override { return vxtNullString; }
  TvxVariableSizePlatformFieldMapper* vsCreate(int32_t units) const override;
  void MapOrvaneDataToPlatform(const void* source, void* target) const override;
  void MapPlatformDataToOrvane(const void* source, void* target) const override;
  void MapOrvaneDataToPlatformPadded(const void* source, void* target) const override;
  void MapPlatformDataToOrvanePadded(const void* source, void* target) const override;
  void MapOrvaneDataToPlatformTranslate(const void* source, void* target) const override;
  void MapPlatformDataToOrvaneTranslate(const void* source, void* target) const override;
  void MapOrvaneDataToPlatformTranslatePadded(const void* source, void* target) const override;
  void MapPlatformDataToOrvaneTranslatePadded(const void* source, void* target) const override;
};

// The registered converter class (prototype) of an engine type / of a
// framework type; nullptr when none.
const TvxBasePlatformFieldMapper* vxEngineFieldMapperClass(TvxFieldType type);
const TvxBasePlatformFieldMapper* vxPlatformFieldMapperClass(TFieldType type);
void vxRegisterEngineFieldMapper(const TvxBasePlatformFieldMapper* cls);
void vxRegisterPlatformFieldMapper(TFieldType type, const TvxBasePlatformFieldMapper* cls);

// Unit start-up (registers once) and end (empties both registries).
void vxdbConversionStartup();
void vxdbConversionShutdown();
