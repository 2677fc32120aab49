// Field proxies: access to one field of a table proxy's record as a value.
#include "vxsqlProxiesField.h"

#include "vxsdFieldType.h"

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
