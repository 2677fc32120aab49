// Composite key field engines: one per key field of a composite key.
//
// A key field engine knows one record field and one key field. It builds the
// key field's bytes from the record field's bytes, compares two key field
// values, compares two record field values in key order and turns a key
// field value into a Variant. Every choice (field type, direction, locale,
// case rule, code pages, truncation) is made once in the constructor, which
// stores plain routines; a call is one indirect call without further tests.
//
// Values are passed as the address of their first byte: key field values
// inside a key, record field values as record buffer + field offset. Callers
// test nulls themselves and never pass a null value. Compare results are
// -1, 0, 1 (negative: the first value sorts first). A key field area is
// zero-filled by the caller before Build key field writes it.
//
// Key field engine classes are registered by name (the empty name is the
// standard engine, "NumbersOnly" keys a text field on its digits alone); the
// key field descriptor names the class its key engine must use.
//
// Invariants:
// 1. After construction every routine is set except the two partial
//    compares, which exist only for byte arrays and the three string types;
//    the engine is immutable and serves any number of threads.
// 2. A key field value never reaches beyond the key field length: string
//    compares stop at the key field's last byte even when no terminating
//    zero stands before it.
// 3. Compare record fields agrees with building both values and comparing
//    the keys; it compares the record bytes directly only when the key field
//    holds the record field's bytes unchanged and has the field's length.
// 4. The registry holds each name once; it is read and changed under its
//    padlock, which the unit creates at start-up.
#pragma once
#include <cstdint>
#include <string_view>

#include "vxllRegistries.h"
#include "vxllVariant.h"
#include "vxosNls.h"
#include "vxsdDataDictionary.h"

VX_DECLARE_EXCEPTION(EvxCompositeKeyFieldEngineException, EvxBaseException);

class TvxCompositeKeyFieldEngine;

// The routines a key field engine chooses at construction.
using TvxKeyFieldCompare = int8_t (*)(const TvxCompositeKeyFieldEngine& engine, const uint8_t* value1,
                                      const uint8_t* value2);
using TvxKeyFieldPartialCompare = int8_t (*)(const TvxCompositeKeyFieldEngine& engine, const uint8_t* value1,
                                             const uint8_t* value2, int32_t length);
using TvxKeyFieldBuild = void (*)(const TvxCompositeKeyFieldEngine& engine, const uint8_t* field, uint8_t* keyField);
using TvxKeyFieldToVariant = void (*)(const TvxCompositeKeyFieldEngine& engine, const uint8_t* keyField,
                                      TvxVariant& value);

// Partial lengths that stand for the character length of one of the values.
constexpr int32_t vxPartialLengthOfValue1 = 0x7FFFFFFE;
constexpr int32_t vxPartialLengthOfValue2 = 0x7FFFFFFD;

// Class reference of a key field engine class: its class record, its
// virtual constructor and its class-level descriptor check.
struct TvxKeyFieldEngineClass {
  const TvxClassInfo* Info;
  TvxCompositeKeyFieldEngine* (*Create)(TvxKeyFieldDescriptor* keyField);
  void (*CheckKeyField)(TvxKeyFieldDescriptor* keyField);

  template <class C>
  static const TvxKeyFieldEngineClass* Of() {
    static const TvxKeyFieldEngineClass cls{&C::ClassInfo(),
                                            [](TvxKeyFieldDescriptor* kf) -> TvxCompositeKeyFieldEngine* {
                                              return new C(kf);
                                            },
                                            &C::CheckKeyField};
    return &cls;
  }
};

class TvxCompositeKeyFieldEngine : public TvxPersistent, public IvxFieldTypeInfo {
  VX_CLASS_INFO(TvxCompositeKeyFieldEngine, TvxPersistent)
 public:
  // Builds the engine for `keyField` (see the header comment). A key field
  // without a record field raises 9999; a field type that cannot be keyed
  // (BLOBs) raises 12289; a failed code-page query raises the OS error.
  explicit TvxCompositeKeyFieldEngine(TvxKeyFieldDescriptor* keyField);
  ~TvxCompositeKeyFieldEngine() override = default;
  TvxCompositeKeyFieldEngine(const TvxCompositeKeyFieldEngine&) = delete;
  TvxCompositeKeyFieldEngine& operator=(const TvxCompositeKeyFieldEngine&) = delete;

  // ---- class operations: the registry ----
  // Adds class C under `name` (empty: the standard engine); a name held
  // already raises the string-list duplicate error.
  template <class C>
  static void RegisterEngine(std::string_view name) {
    ckfeRegister(name, TvxKeyFieldEngineClass::Of<C>());
  }
  // Removes every entry whose class is C or derives from C.
  template <class C>
  static void UnregisterEngine() {
    ckfeUnregister(C::ClassInfo());
  }
  // A new engine of the class the descriptor names, owned by the caller;
  // 15503 "CompositeKeyFieldEngine "<name>" is not registered" without one.
  static TvxCompositeKeyFieldEngine* CreateFor(TvxKeyFieldDescriptor* keyField);
  // The CheckKeyField of the class the descriptor names; 15503 as above.
  static void CheckKeyFieldFor(TvxKeyFieldDescriptor* keyField);
  // A registered class may refuse a key field by raising; this one accepts all.
  static void CheckKeyField(TvxKeyFieldDescriptor* keyField) { (void)keyField; }
  // The class registered under `name`, null when none.
  static const TvxKeyFieldEngineClass* FindEngineClass(std::string_view name);

  // ---- the routines ----
  int8_t CompareKeys(const uint8_t* value1, const uint8_t* value2) const { return compareKeys_(*this, value1, value2); }
  int8_t CompareRecordFields(const uint8_t* value1, const uint8_t* value2) const {
    return compareRecordFields_(*this, value1, value2);
  }
  bool HasPartialCompare() const { return partialCompareKeys_ != nullptr; }
  // Only when HasPartialCompare.
  int8_t PartialCompareKeys(const uint8_t* value1, const uint8_t* value2, int32_t length) const {
    return partialCompareKeys_(*this, value1, value2, length);
  }
  int8_t PartialCompareRecordFields(const uint8_t* value1, const uint8_t* value2, int32_t length) const {
    return partialCompareRecordFields_(*this, value1, value2, length);
  }
  // The characters an 8-bit string key field compared without a locale
  // (by bytes, ASCII letters folded when case is ignored) orders by: its
  // key characters; 0 for every other key field, whose order is not that
  // of its bytes.
  int32_t GetByteTextChars() const { return byteTextChars_; }
  // Only where GetByteTextChars is not 0: the key field's first 8
  // characters as its compare sees them (folded when case is ignored),
  // big-endian, zero after the text's end. A smaller prefix belongs to a
  // smaller text; equal prefixes decide nothing unless the texts are null
  // strings of at most 8 characters.
  uint64_t ByteTextPrefix(const uint8_t* keyField) const;
  // True for a text key field compared under a locale the platform knows
  // (8-bit texts with a locale, every wide text): the platform's sort key
  // of its text orders as its compare does.
  bool GetCollatedText() const { return collatedText_; }
  // Only where GetCollatedText: the first 8 bytes of the sort key
  // (LCMapString) of the characters the compare sees, under the key
  // field's locale and compare flags, big-endian, zero after the key's
  // end. A smaller prefix belongs to a smaller text; equal prefixes decide
  // nothing. A failure of the platform raises its error, as the compare's does.
  uint64_t SortKeyPrefix(const uint8_t* keyField) const;
  // A value compared with many others (a search key's against the stored
  // keys of an index): notes the value's own share of the compare in
  // `probe` once. False (nothing noted) unless the compare is the standard
  // wide text one under a resolved locale whose weights serve its flags
  // (vxos::PrepareWideProbe).
  bool PrepareWideProbe(const uint8_t* value, vxos::TWideProbe& probe) const;
  // The characters C (key field length - 1) of an 8-bit null string key
  // field whose compare is the standard one by bytes (no locale, case
  // kept), in either direction: two values compare as their first C bytes
  // do up to the first place where they differ or both end (a zero byte
  // ends a text and sorts before every character). 0 for every other
  // compare.
  int32_t GetNullByteTextChars() const;
  // Only after PrepareWideProbe(value2, probe) answered true:
  // CompareKeys(value1, value2), from the probe where it decides.
  int8_t CompareKeysProbed(const uint8_t* value1, const uint8_t* value2, const vxos::TWideProbe& probe) const {
    if (const int d = vxos::DecideWideProbe(probe, value1)) return static_cast<int8_t>(ascending_ ? d - 2 : 2 - d);
    return CompareKeys(value1, value2);
  }
  // Writes the key field (zero-filled beforehand) from the record field.
  void BuildKeyField(const uint8_t* field, uint8_t* keyField) const { buildKeyField_(*this, field, keyField); }
  // True when BuildKeyField writes every byte of the key field, whatever
  // the record field holds (a copy of the whole field): the key field
  // needs no zero fill beforehand.
  bool GetBuildFillsKeyField() const { return buildFills_; }
  void KeyFieldToVariant(const uint8_t* keyField, TvxVariant& value) const { keyFieldToVariant_(*this, keyField, value); }

  // ---- settings ----
  int32_t GetFieldLength() const { return fieldLength_; }
  int32_t GetFieldOffset() const { return fieldOffset_; }
  int32_t GetFieldNumber() const { return fieldNumber_; }
  int32_t GetKeyChars() const { return keyChars_; }
  int32_t GetKeyFieldLength() const { return keyFieldLength_; }
  int32_t GetBuildLength() const { return buildLength_; }
  uint32_t GetLocaleId() const { return localeId_; }
  uint32_t GetCompareFlags() const { return compareFlags_; }
  uint16_t GetFieldCodePage() const { return fieldCodePage_; }
  uint16_t GetKeyCodePage() const { return keyCodePage_; }
  bool GetAscending() const { return ascending_; }
  bool GetNullsLast() const { return nullsLast_; }
  bool GetSkipNulls() const { return skipNulls_; }
  bool GetSkipNonNulls() const { return skipNonNulls_; }
  // True when the key field holds the record field's value unchanged.
  bool GetExactValue() const { return exactValue_; }
  bool GetIgnoreCase() const { return (compareFlags_ & 1) != 0; }
  bool GetKeyCodePageMBCS() const { return keyCodePageMBCS_; }
  // The locale and flags of a wide text compare, resolved once; unresolved
  // where each compare looks the locale up (a default locale).
  const vxos::TCompareLocale& GetWideCompareLocale() const { return wideLocale_; }

  // IvxFieldTypeInfo (not reference counted).
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxPersistent::QueryInterface(iid, obj); }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  TvxFieldType GetFieldType() const override { return fieldType_; }
  int32_t GetUnits() const override { return units_; }
  int32_t GetDecimals() const override { return decimals_; }
  TvxLocaleDescriptor* GetLocaleDescriptor() override { return localeDescriptor_; }

 protected:
  bool pGetInterface(const TvxGuid& iid, void** obj) override;
  // For descendants that replace the build routine after the standard choice.
  void ckfeSetBuildKeyField(TvxKeyFieldBuild build);
  void ckfeSetExactValue(bool v) { exactValue_ = v; }

 private:
  static void ckfeRegister(std::string_view name, const TvxKeyFieldEngineClass* cls);
  static void ckfeUnregister(const TvxClassInfo& cls);
  static const TvxKeyFieldEngineClass* ckfeLookup(TvxKeyFieldDescriptor* keyField);
  void ckfeChooseCompare(bool isTextKeyField);
  void ckfeChooseBuild();
  // Record compares: the key routines, or build-then-compare.
  void ckfeChooseRecordCompare();

  TvxFieldType fieldType_;
  int32_t decimals_ = 0;
  int32_t fieldLength_ = 0;
  int32_t fieldOffset_ = 0;
  int32_t fieldNumber_ = 0;
  int32_t keyChars_ = 0;
  int32_t keyFieldLength_ = 0;
  int32_t buildLength_ = 0;
  int32_t byteTextChars_ = 0;
  bool collatedText_ = false;
  int32_t units_ = 0;
  uint32_t localeId_ = 0;
  uint32_t compareFlags_ = 0;
  TvxLocaleDescriptor* localeDescriptor_ = nullptr;  // not owned
  vxos::TCompareLocale wideLocale_;
  uint16_t fieldCodePage_ = 0;
  uint16_t keyCodePage_ = 0;
  bool ascending_ = true;
  bool nullsLast_ = false;
  bool skipNulls_ = false;
  bool skipNonNulls_ = false;
  bool exactValue_ = true;
  bool buildFills_ = false;       // GetBuildFillsKeyField
  bool conversion_ = false;       // field and key code pages differ
  bool truncation_ = false;       // fewer key characters than field units
  bool fieldCodePageMBCS_ = false;
  bool keyCodePageMBCS_ = false;
  TvxKeyFieldCompare compareKeys_ = nullptr;
  TvxKeyFieldCompare compareRecordFields_ = nullptr;
  TvxKeyFieldPartialCompare partialCompareKeys_ = nullptr;
  TvxKeyFieldPartialCompare partialCompareRecordFields_ = nullptr;
  TvxKeyFieldBuild buildKeyField_ = nullptr;
  TvxKeyFieldToVariant keyFieldToVariant_ = nullptr;
};

// Keys a text field on its digits "0" to "9" alone, in their order; other
// types as the standard engine. Exact value is always false.
class TvxNumbersOnlyCKFE : public TvxCompositeKeyFieldEngine {
  VX_CLASS_INFO(TvxNumbersOnlyCKFE, TvxCompositeKeyFieldEngine)
 public:
  explicit TvxNumbersOnlyCKFE(TvxKeyFieldDescriptor* keyField);
};

// Unit start-up: creates the registry padlock and registers the standard
// engine under "" and TvxNumbersOnlyCKFE under "NumbersOnly"; shut-down
// unregisters both and frees the registry and the padlock.
void vxsdKeyFieldEngineBaseStartup();
void vxsdKeyFieldEngineBaseShutdown();
