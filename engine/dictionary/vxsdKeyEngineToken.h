// Token key engines: the keys of full-text token indices.
//
// Key layouts (little-endian), M = maximum token size in characters:
//   Bit-array token key (TvxBitArrayTokenKeyEngine):
//     u16 segment number; u16 character count c (0 to M); M UTF-16 code
//     units, the token's first c units (mirrored with Reverse, a surrogate
//     pair moving as one unit); with a per-field index a u16 field number.
//     Key length = 4 + 2M (+ 2 per field).
//   Main-index token key (TvxMainIndexTokenKeyEngine):
//     u16 character count c; M UTF-16 code units; with the location a
//     signed 32-bit location in the last 4 bytes.
//     Key length = 2 + 2M (+ 4 with the location).
// Units after the c-th are 0. A token cut after a high surrogate loses it.
//
// Order: bit-array keys by segment (unsigned), then token, then (per field)
// field number (signed 16-bit); main-index keys by token alone. Tokens: an
// empty token first; with a locale id the platform UTF-16 comparison with
// the locale and flags; without, the first min(c1, c2) x 2 bytes unsigned,
// then the counts.
//
// The engines take their settings from a TvxTokenKeySettings record; made
// through the key engine family (CreateFor), they take them from their token
// key descriptor (vxsdDataDictionaryFulltext), which must be of the engine's
// own descriptor class.
#pragma once
#include <memory>

#include "vxsdKeyEngineBase.h"

// {E81DDDC3-2EA7-4F74-B89D-7A815D85E95F}: the field type of a main-index
// token key's location.
inline constexpr TvxGuid IID_IvxLocationFieldTypeInfo{
    0xE81DDDC3, 0x2EA7, 0x4F74, {0xB8, 0x9D, 0x7A, 0x81, 0x5D, 0x85, 0xE9, 0x5F}};

// Settings of a token key (the values of its key descriptor).
struct TvxTokenKeySettings {
  int32_t MaxTokenSize = 20;     // M, characters
  bool PerFieldIndex = false;    // bit-array: a field number follows the token
  bool Reverse = false;          // bit-array: the token is stored mirrored
  bool IncludeLocation = false;  // main-index: the location ends the key
  uint32_t Locale = 0;           // 0: compare by bytes
  uint32_t Flags = 0;            // compare flags of the platform comparison
};

// Shared part of the two token key engines.
class TvxBaseTokenKeyEngine : public TvxBaseKeyEngine {
  VX_CLASS_INFO(TvxBaseTokenKeyEngine, TvxBaseKeyEngine)
 public:
  const TvxTokenKeySettings& GetSettings() const { return settings_; }
  void InitKey(void* key) override;

 protected:
  // A maximum token size below 1 raises 9986.
  TvxBaseTokenKeyEngine(TvxBaseKeyDescriptor* descriptor, const TvxTokenKeySettings& settings, int32_t keyLength);
  // Token order (step 2 of the compare) of two counts and unit arrays.
  int8_t tkeCompareTokens(const uint8_t* units1, int32_t count1, const uint8_t* units2, int32_t count2) const;
  // The stored count, at most M.
  int32_t tkeCount(const uint8_t* countField) const;
  // The count a token of `length` units gets: at most M, one fewer when the
  // last unit taken is a high surrogate.
  int32_t tkeTakenUnits(std::u16string_view token) const;

 private:
  TvxTokenKeySettings settings_;
};

class TvxBitArrayTokenKeyEngine : public TvxBaseTokenKeyEngine {
  VX_CLASS_INFO(TvxBitArrayTokenKeyEngine, TvxBaseTokenKeyEngine)
 public:
  TvxBitArrayTokenKeyEngine(TvxBaseKeyDescriptor* descriptor, const TvxTokenKeySettings& settings);
  // From a TvxBitArrayTokenKeyDescriptor (another class raises 9986).
  explicit TvxBitArrayTokenKeyEngine(TvxBaseKeyDescriptor* descriptor);
  static int32_t KeyLengthOf(const TvxTokenKeySettings& settings);
  // The descriptor must be a TvxBitArrayTokenKeyDescriptor; its key length is computed.
  static void CheckDescriptor(TvxBaseKeyDescriptor* descriptor);
  static TvxTokenKeySettings SettingsOf(TvxBaseKeyDescriptor* descriptor);

  // Keys come from BuildTokenKey: answers 12289.
  int32_t BuildKey(const void* record, void* key, int64_t refNr, bool ignoreFilter) override;
  // Field count and partial length play no part.
  int8_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) override;
  // Segment (16-bit integer), token (wide string, Null when empty) and, per
  // field, the field number; index -1 gives a Variant array of them.
  void KeyToVariant(const void* key, int32_t index, TvxVariant& value) override;
  // Segment, token, field number.
  void BuildTokenKey(int32_t segment, std::u16string_view token, int32_t fieldNumber, void* key) override;
};

class TvxMainIndexTokenKeyEngine : public TvxBaseTokenKeyEngine, public IvxFieldTypeInfo {
  VX_CLASS_INFO(TvxMainIndexTokenKeyEngine, TvxBaseTokenKeyEngine)
 public:
  // Creates and owns a locale descriptor when the locale is not 0.
  TvxMainIndexTokenKeyEngine(TvxBaseKeyDescriptor* descriptor, const TvxTokenKeySettings& settings);
  // From a TvxMainIndexTokenKeyDescriptor (another class raises 9986).
  explicit TvxMainIndexTokenKeyEngine(TvxBaseKeyDescriptor* descriptor);
  ~TvxMainIndexTokenKeyEngine() override;
  static int32_t KeyLengthOf(const TvxTokenKeySettings& settings);
  // The descriptor must be a TvxMainIndexTokenKeyDescriptor; its key length is computed.
  static void CheckDescriptor(TvxBaseKeyDescriptor* descriptor);
  static TvxTokenKeySettings SettingsOf(TvxBaseKeyDescriptor* descriptor);

  // Its keys are handed over by the full-text engine.
  bool KeysFollowRecords() const override { return false; }
  // Records get no key here: answers 1.
  int32_t BuildKey(const void* record, void* key, int64_t refNr, bool ignoreFilter) override;
  // Partial length L > 0 cuts both tokens to at most L characters; the
  // location plays no part.
  int8_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) override;
  // Index -1 or 0: the token (Null when absent or empty); 1 (with the
  // location): the location as a 32-bit integer; else 9999.
  void KeyToVariant(const void* key, int32_t index, TvxVariant& value) override;
  // Location, token; the field number plays no part.
  void BuildTokenKey(int32_t location, std::u16string_view token, int32_t fieldNumber, void* key) override;

  // Fields source: "Token" (0) and, with the location, "Location" (1).
  bool GetFieldData(int32_t index, std::string_view name, const void* key, TvxFieldType& type, int32_t& size,
                    bool& isNull, const uint8_t*& data) override;
  int32_t FieldIndexByName(std::string_view name) override;
  int32_t FieldCount() override { return GetSettings().IncludeLocation ? 2 : 1; }
  IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) override;

  // IvxFieldTypeInfo of the token (not reference counted).
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxPersistent::QueryInterface(iid, obj); }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  TvxFieldType GetFieldType() const override { return vxtWideString; }
  int32_t GetUnits() const override { return GetSettings().MaxTokenSize; }
  int32_t GetDecimals() const override { return 0; }
  TvxLocaleDescriptor* GetLocaleDescriptor() override { return locale_.get(); }

 protected:
  bool pGetInterface(const TvxGuid& iid, void** obj) override;

 private:
  // The location's field type: vxtAutoInc, units 4.
  class TvxLocationTypeInfo : public IvxFieldTypeInfo {
   public:
    explicit TvxLocationTypeInfo(TvxMainIndexTokenKeyEngine& owner) : owner_(owner) {}
    int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return owner_.QueryInterface(iid, obj); }
    int32_t AddRef() override { return -1; }
    int32_t Release() override { return -1; }
    TvxFieldType GetFieldType() const override { return vxtAutoInc; }
    int32_t GetUnits() const override { return 4; }
    int32_t GetDecimals() const override { return 0; }
    TvxLocaleDescriptor* GetLocaleDescriptor() override { return owner_.locale_.get(); }

   private:
    TvxMainIndexTokenKeyEngine& owner_;
  };

  std::unique_ptr<TvxLocaleDescriptor> locale_;
  TvxLocationTypeInfo locationInfo_{*this};
};

// Unit start-up registers the two token key engines in the key engine
// family; shut-down unregisters them in the reverse order.
void vxsdKeyEngineTokenStartup();
void vxsdKeyEngineTokenShutdown();
