// Start-up of the SQL node base and proxies (after the local server engine).
#include "vxsqlBaseStartup.h"

#include "vxllStartup.h"
#include "vxsqlBase.h"
#include "vxsqlBaseFieldRef.h"
#include "vxsqlBaseScript.h"
#include "vxsqlBaseStream.h"
#include "vxrsStartup.h"
#include "vxsrServerStartup.h"

namespace {

void vxsqlBaseInit() {
  RegisterSqlNodeClass(TvxSqlBlock::NodeClass());
  RegisterSqlNodeClass(TvxSqlColumn::NodeClass());
  RegisterSqlNodeClass(TvxSqlFieldRef::NodeClass());
  RegisterSqlNodeClass(TvxSqlInsertItem::NodeClass());
  RegisterSqlNodeClass(TvxSqlNodeList::NodeClass());
  RegisterSqlNodeClass(TvxSqlSetPasswords::NodeClass());
  RegisterSqlNodeClass(TvxSqlStatementBlock::NodeClass());
}

// The registry goes with the node base; the layers above have removed
// their classes (or are shut down) by then.
void vxsqlBaseFini() { vxSqlClearNodeClasses(); }

}  // namespace

void vxSqlBaseStartup() {
  vxServerStartup();
  vxRestructureStartup();  // the field mappers of the record copiers
  vxStartUnit("vxsqlBase", vxsqlBaseInit, vxsqlBaseFini);
}
