// Start-up of the SQL front end's units in their order.
#include "vxsqlFrontStartup.h"

#include "vxSQLGrammar.h"
#include "vxSQLParserBase.h"
#include "vxSQLTok.h"
#include "vxllStartup.h"
#include "vxsqlBase.h"
#include "vxsqlEngine.h"
#include "vxsqlFunctionOrganizer.h"
#include "vxsqlStatementsStartup.h"

namespace {

// The token texts the node layer below asks for.
const TvxSqlTokenServices tokenServices{
    TokenUnquotedAnsiText, TokenAnsiText, TokenPositionText,
    [](const std::u16string& text) { return vxIsSqlReservedWord(text); }, TokenUnquotedWideText};

void vxsqlTokenServicesInit() { vxSqlSetTokenServices(&tokenServices); }
void vxsqlTokenServicesFini() { vxSqlSetTokenServices(nullptr); }

}  // namespace

void vxSqlFrontStartup() {
  vxSqlStatementsStartup();
  vxStartUnit("vxSQLTok", vxBuildSqlKeywordTree, vxFreeSqlKeywordTree);
  vxStartUnit("vxsqlTokenServices", vxsqlTokenServicesInit, vxsqlTokenServicesFini);
  vxStartUnit("vxsqlFunctionOrganizer", vxSqlFunctionOrganizerInit, vxSqlFunctionOrganizerFini);
  vxStartUnit("vxSQLParse", vxBuildSqlGrammar, vxFreeSqlGrammar);
  vxStartUnit("vxsqlEngine", vxSqlEngineStartup, vxSqlEngineShutdown);
}
