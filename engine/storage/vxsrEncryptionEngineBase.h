// Encryption engines of table files: the engine base class and the two
// registries of engine classes (user and server kind).
//
// A file that names an encryption engine creates it when its header is
// first read or created, and hands every block except block 0 through it on
// the way to and from disk (IvxFileEncryption). The engine keeps, in block
// 0, a key check area of GetKeyCheckSize bytes that recognises the right
// pass phrase; each block carries GetBlockOverhead bytes of the engine at
// its end.
//
// Invariants:
// 1. Each kind (vxEncryptionUser, vxEncryptionServer) has its own registry:
//    a sorted list of names (without regard to case, duplicates refused)
//    mapping to engine classes. A list exists only while it holds a class;
//    the unit's shut-down frees both.
// 2. Registration runs on one thread (start-up, shut-down); lookups at run
//    time only read.
// 3. While the unit runs, vxCreateFileEncryptionHook creates file engines
//    through vxCreateEncryptionEngine; the unit's shut-down clears it.
#pragma once
#include <cstdint>
#include <string>

#include "vxllExceptions.h"
#include "vxllObjects.h"
#include "vxosStringList.h"
#include "vxsrBufferManager.h"

VX_DECLARE_EXCEPTION(EvxBaseEncryptionEngineException, EvxBaseException);

class TvxBaseEncryptionEngine;

// Class reference of an encryption engine class: its class record, its
// virtual constructor and its two class-level sizes.
struct TvxEncryptionEngineClass {
  const TvxClassInfo* Info;
  // (engine name, kind, creating, key check data or null, pass phrases)
  TvxBaseEncryptionEngine* (*Create)(const std::string& name, uint8_t kind, bool creating, uint8_t* keyCheckData,
                                     const TvxPassPhrases& phrases);
  // Bytes the engine appends to each block of the block-size code.
  int32_t (*GetBlockOverhead)(uint8_t blockSizeCode);
  // Size of the key check area in block 0.
  int32_t (*GetKeyCheckSize)();

  template <class C>
  static const TvxEncryptionEngineClass* Of() {
    static const TvxEncryptionEngineClass cls{
        &C::ClassInfo(),
        [](const std::string& name, uint8_t kind, bool creating, uint8_t* keyCheckData,
           const TvxPassPhrases& phrases) -> TvxBaseEncryptionEngine* {
          return new C(name, kind, creating, keyCheckData, phrases);
        },
        &C::GetBlockOverhead, &C::GetKeyCheckSize};
    return &cls;
  }
};

class TvxBaseEncryptionEngine : public TvxObject, public IvxFileEncryption {
  VX_CLASS_INFO(TvxBaseEncryptionEngine, TvxObject)
 public:
  // creating: a new file (the engine initialises the key check area at
  // keyCheckData); otherwise the file is opened and a pass phrase of the
  // list is verified against it. keyCheckData is null for files without a
  // key check area.
  TvxBaseEncryptionEngine(const std::string& name, uint8_t kind, bool creating, uint8_t* keyCheckData,
                          const TvxPassPhrases& phrases);
  ~TvxBaseEncryptionEngine() override = default;
  TvxBaseEncryptionEngine(const TvxBaseEncryptionEngine&) = delete;
  TvxBaseEncryptionEngine& operator=(const TvxBaseEncryptionEngine&) = delete;

  // ---- class-level ----
  static int32_t GetBlockOverhead(uint8_t blockSizeCode) {
    (void)blockSizeCode;
    return 0;
  }
  static int32_t GetKeyCheckSize() { return 0; }

  // ---- blocks (IvxFileEncryption; abstract here) ----
  // EncryptBlock(source, destination, offset, size): `size` bytes of source
  // into destination; the source stays as it is.
  // DecryptBlock(buffer, size, offset): in place; a damaged block raises 8962.

  // 0 when the list may open the file, else an error code (0 in the base).
  virtual int32_t CheckPassPhrases(const TvxPassPhrases& phrases) {
    (void)phrases;
    return 0;
  }
  // The pass phrase that opened or created the file (empty in the base).
  virtual std::string GetUsedKey() const { return {}; }
  // Rewraps the key check area at keyCheckData for `newPhrase`; block
  // contents stay valid. The base raises 12289.
  virtual void ChangeKey(uint8_t* keyCheckData, const std::string& newPhrase);

  const std::string& GetEngineName() const { return name_; }
  uint8_t GetKind() const { return kind_; }

 private:
  std::string name_;
  uint8_t kind_;
};

// ---- registries ------------------------------------------------------------------------
// Registers `cls` under `name` for `kind` (0 user, 1 server). A name already
// registered for the kind raises vxos::EStringListError; a kind other than
// 0 or 1 raises 9986.
void vxRegisterEncryptionEngine(const TvxEncryptionEngineClass* cls, const std::string& name, uint8_t kind);
// Removes `cls` from both registries.
void vxUnregisterEncryptionEngine(const TvxEncryptionEngineClass* cls);
// Clears `list`, adds "" (no encryption) and then the names registered for
// `kind` in sorted order.
void vxListEncryptionEngines(vxos::TStringList& list, uint8_t kind);
// A new engine of the class registered as `name` for `kind`, owned by the
// caller; 15503 "Unknown encryption engine: "<name>"" when none is.
TvxBaseEncryptionEngine* vxCreateEncryptionEngine(const std::string& name, const TvxPassPhrases& phrases,
                                                  uint8_t kind, bool creating, uint8_t* keyCheckData);
// 0 for an empty name; 15503 as above; else the class's key check size.
int32_t vxGetKeyCheckSize(const std::string& name, uint8_t kind);
// 15503 as above; else the class's per-block overhead for the code.
int32_t vxGetBlockOverhead(const std::string& name, uint8_t kind, uint8_t blockSizeCode);

// Unit start-up and shut-down: install and clear vxCreateFileEncryptionHook;
// shut-down frees both registries.
void vxsrEncryptionEngineBaseInit();
void vxsrEncryptionEngineBaseFini();
