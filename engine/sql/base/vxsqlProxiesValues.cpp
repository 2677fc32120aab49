// Fixed-size lists of optional values with their locales.
#include "vxsqlProxiesValues.h"

#include "vxllExceptions.h"

TvxVariantList::TvxVariantList(int32_t count) : entries_(count > 0 ? static_cast<size_t>(count) : 0) {}

bool TvxVariantList::ioGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxVariantList) {
    *obj = static_cast<IvxVariantList*>(this);
    return true;
  }
  return TvxInterfacedObject::ioGetInterface(iid, obj);
}

const TVariantListEntry* TvxVariantList::vlGetEntry(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return entries_[static_cast<size_t>(index)].get();
}

int32_t TvxVariantList::GetValue(int32_t index, TvxVariant& value) {
  try {
    value = TvxVariant();
    const TVariantListEntry* e = vlGetEntry(index);
    // A slot outside the list or never set is refused rather than read.
    if (!e) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
    value = e->Value;
    return 0;
  } catch (...) {
    return vxConvertException(std::current_exception());
  }
}

int32_t TvxVariantList::GetValueAndLocale(int32_t index, TvxLocaleDescriptor*& locale, TvxVariant& value) {
  const TVariantListEntry* e = vlGetEntry(index);
  if (!e) {
    locale = nullptr;
    value = TvxVariant::Null();
    return 0;
  }
  locale = e->Locale;
  value = e->Value;
  return 0;
}

TVariantListEntry& TvxVariantList::vlEnsure(int32_t index) {
  if (index < 0 || index >= Count()) throw EvxBaseException::CreateCode(vxec::InvalidParameter);
  auto& slot = entries_[static_cast<size_t>(index)];
  if (!slot) slot = std::make_unique<TVariantListEntry>();
  return *slot;
}

void TvxVariantList::SetValue(int32_t index, const TvxVariant& value, TvxLocaleDescriptor* locale) {
  TVariantListEntry& e = vlEnsure(index);
  e.Value = value;
  e.Locale = locale;
}

void TvxVariantList::SetTypedValue(int32_t index, const TvxVariant& value, uint8_t fieldType, int32_t size,
                                   TvxLocaleDescriptor* locale) {
  TVariantListEntry& e = vlEnsure(index);
  e.Value = value;
  e.Locale = locale;
  e.FieldType = fieldType;
  e.Size = size;
}

uint8_t TvxVariantList::vlGetType(int32_t index) const {
  const TVariantListEntry* e = vlGetEntry(index);
  return e ? e->FieldType : 0;
}

int32_t TvxVariantList::vlGetSize(int32_t index) const {
  const TVariantListEntry* e = vlGetEntry(index);
  return e ? e->Size : 0;
}

TvxLocaleDescriptor* TvxVariantList::vlGetLocale(int32_t index) const {
  const TVariantListEntry* e = vlGetEntry(index);
  return e ? e->Locale : nullptr;
}

TvxVariant* TvxVariantList::vlGetValuePtr(int32_t index) {
  if (index < 0 || index >= Count()) return nullptr;
  TVariantListEntry* e = entries_[static_cast<size_t>(index)].get();
  return e ? &e->Value : nullptr;
}

void TvxVariantList::vlClear(int32_t index) {
  if (index >= 0 && index < Count()) entries_[static_cast<size_t>(index)].reset();
}
