// Fixed-size lists of optional values with their locales: statement
// parameters, local variables and routine arguments.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "vxllObjects.h"
#include "vxllVariant.h"

class TvxLocaleDescriptor;

// {2E473BC0-8818-4E12-8009-AA713C9B5397}
inline constexpr TvxGuid IID_IvxVariantList{
    0x2E473BC0, 0x8818, 0x4E12, {0x80, 0x09, 0xAA, 0x71, 0x3C, 0x9B, 0x53, 0x97}};

class IvxVariantList : public IvxUnknown {
 public:
  // Copies entry `index` into `value`; 0, or the error code of the failure.
  virtual int32_t GetValue(int32_t index, TvxVariant& value) = 0;

 protected:
  ~IvxVariantList() = default;
};

// One slot of a value list.
struct TVariantListEntry {
  TvxVariant Value;
  TvxLocaleDescriptor* Locale = nullptr;  // not owned
  uint8_t FieldType = 0;                  // typed lists only
  int32_t Size = 0;                       // typed lists only
};

// Exactly n slots fixed at construction, each empty or holding an entry.
class TvxVariantList : public TvxInterfacedObject, public IvxVariantList {
  VX_CLASS_INFO(TvxVariantList, TvxInterfacedObject)
 public:
  explicit TvxVariantList(int32_t count);
  int32_t QueryInterface(const TvxGuid& iid, void** obj) override { return TvxInterfacedObject::QueryInterface(iid, obj); }
  int32_t AddRef() override { return TvxInterfacedObject::AddRef(); }
  int32_t Release() override { return TvxInterfacedObject::Release(); }

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  // 0 and the value; 9986 for an index outside the list or an empty slot.
  int32_t GetValue(int32_t index, TvxVariant& value) override;
  // Null and nil for an index outside the list or an empty slot.
  int32_t GetValueAndLocale(int32_t index, TvxLocaleDescriptor*& locale, TvxVariant& value);
  // Create the slot's entry on first use; an index outside the list raises 9986.
  void SetValue(int32_t index, const TvxVariant& value, TvxLocaleDescriptor* locale);
  void SetTypedValue(int32_t index, const TvxVariant& value, uint8_t fieldType, int32_t size,
                     TvxLocaleDescriptor* locale);
  // Field type of the slot (0 for an empty slot).
  uint8_t vlGetType(int32_t index) const;
  int32_t vlGetSize(int32_t index) const;
  TvxLocaleDescriptor* vlGetLocale(int32_t index) const;
  // The slot's value by address, nil for an empty or out-of-range slot.
  TvxVariant* vlGetValuePtr(int32_t index);
  const TVariantListEntry* vlGetEntry(int32_t index) const;
  // Empties a slot.
  void vlClear(int32_t index);

 protected:
  bool ioGetInterface(const TvxGuid& iid, void** obj) override;

 private:
  TVariantListEntry& vlEnsure(int32_t index);
  std::vector<std::unique_ptr<TVariantListEntry>> entries_;
};

// The lists that carry field types and sizes.
class TvxTypedVariantList : public TvxVariantList {
  VX_CLASS_INFO(TvxTypedVariantList, TvxVariantList)
 public:
  using TvxVariantList::TvxVariantList;
};
