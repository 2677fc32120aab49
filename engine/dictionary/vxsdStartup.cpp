// Start-up of the dictionary layer's units (starts the foundation first).
#include "vxsdStartup.h"

#include "vxllStartup.h"
#include "vxsdConst.h"
#include "vxsdBookmarkHandling.h"
#include "vxsdDataDictionary.h"
#include "vxsdDataDictionaryFulltext.h"
#include "vxsdDataDictionaryRefInt.h"
#include "vxsdRecordMapperDescriptorBase.h"
#include "vxsdTableMapperDescriptorBase.h"
#include "vxsdDefaultValueEngine.h"
#include "vxsdFilterDescriptorBase.h"
#include "vxsdFilterEngineBase.h"
#include "vxsdFilterEngineCallback.h"
#include "vxsdFilterEngineHub.h"
#include "vxsdFilterEngineSQL.h"
#include "vxsdFilterEngineSimpleExpression.h"
#include "vxsdKeyEngineBase.h"
#include "vxsdKeyEngineComp.h"
#include "vxsdKeyEngineRef.h"
#include "vxsdKeyEngineToken.h"
#include "vxsdKeyFieldEngineBase.h"
#include "vxsdValidationEngine.h"

void vxDictionaryStartup() {
  vxFoundationStartup();
  // Units of the dictionary layer register here in their fixed order.
  vxStartUnit("vxsdConst", vxsdConstStartup, vxsdConstShutdown);
  vxStartUnit("vxsdDataDictionary", vxsdDataDictionaryStartup, vxsdDataDictionaryShutdown);
  vxStartUnit("vxsdFilterDescriptorBase", vxsdFilterDescriptorBaseStartup, vxsdFilterDescriptorBaseShutdown);
  vxStartUnit("vxsdFilterEngineBase", vxsdFilterEngineBaseStartup, vxsdFilterEngineBaseShutdown);
  vxStartUnit("vxsdFilterEngineCallback", vxsdFilterEngineCallbackStartup, vxsdFilterEngineCallbackShutdown);
  vxStartUnit("vxsdFilterEngineSimpleExpression", vxsdFilterEngineSimpleExpressionStartup,
              vxsdFilterEngineSimpleExpressionShutdown);
  vxStartUnit("vxsdFilterEngineSQL", vxsdFilterEngineSQLStartup, vxsdFilterEngineSQLShutdown);
  vxStartUnit("vxsdFilterEngineHub", vxsdFilterEngineHubStartup, vxsdFilterEngineHubShutdown);
  vxStartUnit("vxsdKeyFieldEngineBase", vxsdKeyFieldEngineBaseStartup, vxsdKeyFieldEngineBaseShutdown);
  vxStartUnit("vxsdKeyEngineBase", vxsdKeyEngineBaseStartup, vxsdKeyEngineBaseShutdown);
  vxStartUnit("vxsdKeyEngineRef", vxsdKeyEngineRefStartup, vxsdKeyEngineRefShutdown);
  vxStartUnit("vxsdKeyEngineComp", vxsdKeyEngineCompStartup, vxsdKeyEngineCompShutdown);
  vxStartUnit("vxsdKeyEngineToken", vxsdKeyEngineTokenStartup, vxsdKeyEngineTokenShutdown);
  vxStartUnit("vxsdBookmarkHandling", vxsdBookmarkHandlingStartup, vxsdBookmarkHandlingShutdown);
  vxStartUnit("vxsdDefaultValueEngine", vxsdDefaultValueEngineStartup, vxsdDefaultValueEngineShutdown);
  vxStartUnit("vxsdValidationEngine", vxsdValidationEngineStartup, vxsdValidationEngineShutdown);
  vxStartUnit("vxsdDataDictionaryRefInt", vxsdDataDictionaryRefIntStartup, vxsdDataDictionaryRefIntShutdown);
  vxStartUnit("vxsdDataDictionaryFulltext", vxsdDataDictionaryFulltextStartup, vxsdDataDictionaryFulltextShutdown);
  vxStartUnit("vxsdRecordMapperDescriptorBase", vxsdRecordMapperDescriptorBaseStartup,
              vxsdRecordMapperDescriptorBaseShutdown);
  vxStartUnit("vxsdTableMapperDescriptorBase", vxsdTableMapperDescriptorBaseStartup,
              vxsdTableMapperDescriptorBaseShutdown);
}
