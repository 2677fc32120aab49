// Field proxies: access to one field of a table proxy's record as a value.
#include "vxsqlProxiesField.h"

#include "vxsdDataDictionary.h"
#include "vxsdFieldType.h"
#include "vxsqlBase.h"
#include "vxsqlProxies.h"
#include "vxsqlProxiesTable.h"

TvxSqlFieldProxy::TvxSqlFieldProxy(TvxSqlTableProxy* owner, int32_t fieldNumber, uint8_t realType, int32_t units,
                                   int32_t decimals, TvxLocaleDescriptor* locale)
    : owner_(owner),
      fieldNumber_(fieldNumber),
      fieldType_(realType == vxtAutoInc || realType == vxtRecRev ? static_cast<uint8_t>(vxtWord32) : realType),
      realType_(realType),
      units_(units),
      decimals_(decimals),
      locale_(locale),
      blob_(realType == vxtBlob || realType == vxtBlobMemo || realType == vxtBlobGraphic ||
            realType == vxtBlobWideMemo) {}

int32_t TvxSqlFieldProxy::sfpGetDisplayWidth() {
  switch (fieldType_) {
    case vxtBlobMemo:
    case vxtShortString:
    case vxtNullString:
    case vxtWideString:
    case vxtBlobWideMemo:
      return 8 * sfpGetLength();
    case vxtGuid:
      return 320;
    default:
      return 4 * sfpGetLength();
  }
}

uint32_t TvxSqlFieldProxy::sfpGetLocaleID() const { return locale_ ? locale_->GetLocale() : 2048; }

TvxSqlFieldProxy* TvxSQLFieldList::FieldByName(const std::string& name) const {
  // The shared index names the table's own fields; a field renamed or added
  // since is found by the search below.
  if (owner_ && !owner_->Temporary && !owner_->SystemTable && TvxSqlFieldProxyList::IsIndexedTable(owner_)) {
    // A table's own field names are unique as names: a field written with
    // the very bytes of its name is the one the index would find, without
    // the index's compares in the locale (asked of a few fields only: a
    // wide table's index takes fewer steps). Asked before the index, which
    // a table reopened for the statement would build anew only to be
    // passed by.
    if (items_.size() <= 16)
      for (const auto& f : items_)
        if (f->sfpGetName() == name) return f.get();
    if (const TvxSqlFieldNameIndex* index = TvxSqlFieldProxyList::GetFieldIndex(owner_)) {
      const int32_t n = TvxSqlFieldProxyList::Find(*index, name);
      if (n >= 0 && n < Count() && vxSqlSameText(sflGetItem(n)->sfpGetName(), name)) return sflGetItem(n);
    }
  }
  for (const auto& f : items_)
    if (vxSqlSameText(f->sfpGetName(), name)) return f.get();
  return nullptr;
}
