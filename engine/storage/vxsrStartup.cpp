// Start-up of the storage layer's units (starts the dictionary layer first).
#include "vxsrStartup.h"

#include "vxllStartup.h"
#include "vxsdStartup.h"
#include "vxsrBufferManager.h"
#include "vxsrEncryptionEngineBase.h"
#include "vxsrFileImplWin32.h"
#include "vxsrTimeoutHandling.h"
#include "vxseEncryptionEngineBlowfishRC4.h"
#include "vxseHeaderAccess.h"
#include "vxseIndexEngineStaticKeyBstarTree.h"
#include "vxseIndicesEngineSimple.h"
#include "vxseJournalEngine.h"
#include "vxseTemporaryStorageChunked.h"
#include "vxseAutoIncEngineSimple.h"
#include "vxseBlockHeapEngineNonfragmenting.h"
#include "vxseRecordCompressionEngineSmart.h"
#include "vxseBlobEngineSegmented.h"
#include "vxseBlobEngineSimple.h"
#include "vxseHeapEngineCached.h"
#include "vxseRecordEngineStatic.h"
#include "vxseRecordEngineVariable.h"
#include "vxseSortEngineMerge.h"
#include "vxseStreamEngineSimple.h"
#include "vxsrAutoIncEngineBase.h"
#include "vxsrBlobEngineBase.h"
#include "vxsrBlobHandlerCaching.h"
#include "vxsrBlockHeapEngineBase.h"
#include "vxsrDataDictionary.h"
#include "vxsrHeapEngineBase.h"
#include "vxsrIndexEngineBase.h"
#include "vxsrRecordCompressionEngineBase.h"
#include "vxsrRecordEngineBase.h"
#include "vxsrStreamEngineBase.h"
#include "vxsrSubEngineBase.h"

void vxStorageStartup() {
  vxDictionaryStartup();
  // Units of the storage layer register here in their fixed order.
  vxStartUnit("vxsrTimeoutHandling", vxsrTimeoutHandlingStartup, vxsrTimeoutHandlingShutdown);
  vxStartUnit("vxsrBufferManager", vxsrBufferManagerInit, vxsrBufferManagerFini);
  vxStartUnit("vxsrFileImplWin32", vxsrFileImplWin32Init, vxsrFileImplWin32Fini);
  vxStartUnit("vxsrEncryptionEngineBase", vxsrEncryptionEngineBaseInit, vxsrEncryptionEngineBaseFini);
  vxStartUnit("vxseEncryptionEngineBlowfishRC4", vxseEncryptionEngineBlowfishRC4Init,
              vxseEncryptionEngineBlowfishRC4Fini);
  vxStartUnit("vxseTemporaryStorageChunked", vxseTemporaryStorageChunkedInit, vxseTemporaryStorageChunkedFini);
  vxStartUnit("vxseHeaderAccess", vxseHeaderAccessInit, vxseHeaderAccessFini);
  vxStartUnit("vxseJournalEngine", vxseJournalEngineInit, vxseJournalEngineFini);
  // Sub-engines: the kinds join the global kind list in this order.
  vxStartUnit("vxsrSubEngineBase", vxsrSubEngineBaseInit, vxsrSubEngineBaseFini);
  vxStartUnit("vxsrStreamEngineBase", vxsrStreamEngineBaseInit, vxsrStreamEngineBaseFini);
  vxStartUnit("vxseStreamEngineSimple", vxseStreamEngineSimpleInit, vxseStreamEngineSimpleFini);
  vxStartUnit("vxsrAutoIncEngineBase", vxsrAutoIncEngineBaseInit, vxsrAutoIncEngineBaseFini);
  vxStartUnit("vxseAutoIncEngineSimple", vxseAutoIncEngineSimpleInit, vxseAutoIncEngineSimpleFini);
  vxStartUnit("vxsrBlobEngineBase", vxsrBlobEngineBaseInit, vxsrBlobEngineBaseFini);
  vxStartUnit("vxsrBlockHeapEngineBase", vxsrBlockHeapEngineBaseInit, vxsrBlockHeapEngineBaseFini);
  vxStartUnit("vxseBlockHeapEngineNonfragmenting", vxseBlockHeapEngineNonfragmentingInit,
              vxseBlockHeapEngineNonfragmentingFini);
  vxStartUnit("vxsrHeapEngineBase", vxsrHeapEngineBaseInit, vxsrHeapEngineBaseFini);
  vxStartUnit("vxseHeapEngineCached", vxseHeapEngineCachedInit, vxseHeapEngineCachedFini);
  vxStartUnit("vxseBlobEngineSegmented", vxseBlobEngineSegmentedInit, vxseBlobEngineSegmentedFini);
  vxStartUnit("vxseBlobEngineSimple", vxseBlobEngineSimpleInit, vxseBlobEngineSimpleFini);
  vxStartUnit("vxsrRecordEngineBase", vxsrRecordEngineBaseInit, vxsrRecordEngineBaseFini);
  vxStartUnit("vxseRecordEngineStatic", vxseRecordEngineStaticInit, vxseRecordEngineStaticFini);
  vxStartUnit("vxseRecordEngineVariable", vxseRecordEngineVariableInit, vxseRecordEngineVariableFini);
  vxStartUnit("vxsrIndexEngineBase", vxsrIndexEngineBaseInit, vxsrIndexEngineBaseFini);
  vxStartUnit("vxseIndexEngineStaticKeyBstarTree", vxseIndexEngineStaticKeyBstarTreeInit,
              vxseIndexEngineStaticKeyBstarTreeFini);
  vxStartUnit("vxseIndicesEngineSimple", vxseIndicesEngineSimpleInit, vxseIndicesEngineSimpleFini);
  vxStartUnit("vxsrRecordCompressionEngineBase", vxsrRecordCompressionEngineBaseInit,
              vxsrRecordCompressionEngineBaseFini);
  vxStartUnit("vxseRecordCompressionEngineSmart", vxseRecordCompressionEngineSmartInit,
              vxseRecordCompressionEngineSmartFini);
  vxStartUnit("vxsrDataDictionary", vxsrDataDictionaryInit, vxsrDataDictionaryFini);
  vxStartUnit("vxsrBlobHandlerCaching", vxsrBlobHandlerCachingInit, vxsrBlobHandlerCachingFini);
  vxStartUnit("vxseSortEngineMerge", vxseSortEngineMergeInit, vxseSortEngineMergeFini);
}
