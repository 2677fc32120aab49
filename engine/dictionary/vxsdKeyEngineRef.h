// The reference key engine: the key of the sequential access index.
//
// Key layout (8 bytes): the record reference number as a signed 64-bit
// little-endian integer. Keys and records order by that number, signed, so
// -1 sorts before 0. The key has one field, "RefNr", of type vxtInt64.
#pragma once
#include "vxsdKeyEngineBase.h"

class TvxRefKeyEngine : public TvxBaseKeyEngine, public IvxFieldTypeInfo {
  VX_CLASS_INFO(TvxRefKeyEngine, TvxBaseKeyEngine)
 public:
  // The descriptor must be a TvxRefKeyDescriptor (15499).
  explicit TvxRefKeyEngine(TvxBaseKeyDescriptor* descriptor);
  static void CheckDescriptor(TvxBaseKeyDescriptor* descriptor);

  void InitKey(void* key) override;
  // key := the reference number; 9986 without a key buffer.
  int32_t BuildKey(const void* record, void* key, int64_t refNr, bool ignoreFilter) override;
  // K232: the reference number alone; no part of the record.
  bool KeyRecordReads(std::vector<TvxKeyRecordRead>& reads) const override {
    (void)reads;
    return true;
  }
  // Signed 64-bit; field count and partial length play no part.
  int8_t CompareKeys(const void* key1, const void* key2, int32_t fieldCount, int32_t partialLength) override;
  // Compares the two reference numbers (signed 64-bit).
  int8_t CompareRecords(const void* record1, const void* record2, int64_t refNr1, int64_t refNr2, int32_t fieldCount,
                        int32_t partialLength) override;
  // Index -1 or 0: the number as a 64-bit integer; else 9999.
  void KeyToVariant(const void* key, int32_t index, TvxVariant& value) override;

  // Fields source: the one field "RefNr".
  bool GetFieldData(int32_t index, std::string_view name, const void* key, TvxFieldType& type, int32_t& size,
                    bool& isNull, const uint8_t*& data) override;
  int32_t FieldIndexByName(std::string_view name) override;
  int32_t FieldCount() override { return 1; }
  IvxFieldTypeInfo* GetFieldTypeInfo(int32_t index) override;

  // IvxFieldTypeInfo of the field (not reference counted).
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxPersistent::QueryInterface(iid, obj); }
  int32_t AddRef() override { return -1; }
  int32_t Release() override { return -1; }
  TvxFieldType GetFieldType() const override { return vxtInt64; }
  int32_t GetUnits() const override { return 0; }
  int32_t GetDecimals() const override { return 0; }
  TvxLocaleDescriptor* GetLocaleDescriptor() override { return nullptr; }

 protected:
  bool pGetInterface(const TvxGuid& iid, void** obj) override;
};

void vxsdKeyEngineRefStartup();
void vxsdKeyEngineRefShutdown();
