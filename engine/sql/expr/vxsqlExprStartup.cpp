#include "vxsqlExprStartup.h"

#include "vxllStartup.h"
#include "vxsqlBaseStartup.h"

void vxSqlExprTypesInit();

namespace {

void vxsqlCondExpInit() { vxSqlExprTypesInit(); }

void vxsqlCondExpFini() {}

}  // namespace

void vxSqlExprStartup() {
  vxSqlBaseStartup();
  vxStartUnit("vxsqlCondExp", vxsqlCondExpInit, vxsqlCondExpFini);
}
