// Helpers of the dictionary unit's sources for rebuilding members with the
// classes of their sources; not part of the layer's interface.
#pragma once
#include "vxsdDataDictionary.h"

namespace vxsd {

// The class reference of `item` in the family TFamily; 15499 when the item
// was neither created through a class reference nor registered.
template <class TFamily>
const typename TFamily::TClass* ClassOf(const TvxDictionaryItem& item) {
  const auto* cls = static_cast<const typename TFamily::TClass*>(item.GetItemClass());
  if (!cls) {
    const auto* entry = TvxBaseRegisterableDescriptor::FindDescriptorClass<TFamily>(item.ClassName());
    if (entry && entry->Class == &item.GetClassInfo()) cls = entry->Create;
  }
  if (!cls)
    item.diErrorFmt(vxec::UnsupportedDescriptor, "%s class is not supported: %s", TFamily::ClassInfo().Name,
                    item.ClassName());
  return cls;
}

// A new item of `source`'s class, created with `args` (the caller owns it).
template <class TFamily, class... TArgs>
TFamily* NewLike(const TvxDictionaryItem& source, TArgs&&... args) {
  return ClassOf<TFamily>(source)->Create(std::forward<TArgs>(args)...);
}

}  // namespace vxsd
