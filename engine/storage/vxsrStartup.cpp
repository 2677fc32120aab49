#include "vxsrStartup.h"

#include "vxllStartup.h"
#include "vxsdStartup.h"
#include "vxsrBufferManager.h"
#include "vxsrEncryptionEngineBase.h"
#include "vxsrFileImplWin32.h"
#include "vxsrTimeoutHandling.h"
#include "vxseEncryptionEngineBlowfishRC4.h"
#include "vxseHeaderAccess.h"
#include "vxseJournalEngine.h"
#include "vxseTemporaryStorageChunked.h"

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
}
