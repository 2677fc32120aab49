// Encryption engines of table files.
#include "vxsrEncryptionEngineBase.h"

#include <memory>

namespace {

// One sorted name list per kind; the objects are the engine classes.
std::unique_ptr<vxos::TStringList> g_registries[2];

vxos::TStringList* Registry(uint8_t kind) { return kind < 2 ? g_registries[kind].get() : nullptr; }

const TvxEncryptionEngineClass* FindClass(const std::string& name, uint8_t kind) {
  vxos::TStringList* list = Registry(kind);
  int index;
  if (!list || !list->Find(name, index))
    throw EvxBaseEncryptionEngineException::CreateCodeFmt(vxec::UnknownSubEngine, "Unknown encryption engine: \"%s\"",
                                                          name.c_str());
  return static_cast<const TvxEncryptionEngineClass*>(list->GetObject(index));
}

IvxFileEncryption* CreateFileEncryption(const std::string& name, const TvxPassPhrases& phrases, uint8_t kind,
                                        bool creating, uint8_t* keyCheckData) {
  return vxCreateEncryptionEngine(name, phrases, kind, creating, keyCheckData);
}

}  // namespace

TvxBaseEncryptionEngine::TvxBaseEncryptionEngine(const std::string& name, uint8_t kind, bool creating,
                                                 uint8_t* keyCheckData, const TvxPassPhrases& phrases)
    : name_(name), kind_(kind) {
  (void)creating;
  (void)keyCheckData;
  (void)phrases;
}

void TvxBaseEncryptionEngine::ChangeKey(uint8_t* keyCheckData, const std::string& newPhrase) {
  (void)keyCheckData;
  (void)newPhrase;
  throw EvxBaseEncryptionEngineException::CreateCode(vxec::CapabilityNotSupported);
}

// ---- registries ---------------------------------------------------------------------------

void vxRegisterEncryptionEngine(const TvxEncryptionEngineClass* cls, const std::string& name, uint8_t kind) {
  if (!cls || kind > vxEncryptionServer) throw EvxBaseEncryptionEngineException::CreateCode(vxec::InvalidParameter);
  std::unique_ptr<vxos::TStringList>& list = g_registries[kind];
  const bool created = !list;
  if (created) {
    list = std::make_unique<vxos::TStringList>();
    list->SetSorted(true);
    list->SetDuplicates(vxos::TDuplicates::dupError);
  }
  try {
    list->AddObject(name, const_cast<TvxEncryptionEngineClass*>(cls));
  } catch (...) {
    if (created) list.reset();
    throw;
  }
}

void vxUnregisterEncryptionEngine(const TvxEncryptionEngineClass* cls) {
  for (auto& list : g_registries) {
    if (!list) continue;
    for (int i = list->Count() - 1; i >= 0; --i)
      if (list->GetObject(i) == cls) list->Delete(i);
    if (list->Count() == 0) list.reset();
  }
}

void vxListEncryptionEngines(vxos::TStringList& list, uint8_t kind) {
  list.Clear();
  list.Add("");
  if (vxos::TStringList* reg = Registry(kind))
    for (int i = 0; i < reg->Count(); ++i) list.Add(reg->Get(i));
}

TvxBaseEncryptionEngine* vxCreateEncryptionEngine(const std::string& name, const TvxPassPhrases& phrases,
                                                  uint8_t kind, bool creating, uint8_t* keyCheckData) {
  return FindClass(name, kind)->Create(name, kind, creating, keyCheckData, phrases);
}

int32_t vxGetKeyCheckSize(const std::string& name, uint8_t kind) {
  if (name.empty()) return 0;
  return FindClass(name, kind)->GetKeyCheckSize();
}

int32_t vxGetBlockOverhead(const std::string& name, uint8_t kind, uint8_t blockSizeCode) {
  return FindClass(name, kind)->GetBlockOverhead(blockSizeCode);
}

// ---- unit ---------------------------------------------------------------------------------

void vxsrEncryptionEngineBaseInit() { vxCreateFileEncryptionHook = &CreateFileEncryption; }

void vxsrEncryptionEngineBaseFini() {
  if (vxCreateFileEncryptionHook == &CreateFileEncryption) vxCreateFileEncryptionHook = nullptr;
  for (auto& list : g_registries) list.reset();
}
