// Kind base of the auto-increment engines ("autoinc" kind).
#include "vxsrAutoIncEngineBase.h"

namespace {

TvxBlockAccess* AccessOf(TvxBaseAutoIncDescriptor* descriptor, const TvxBlockAccessArray& accesses) {
  const int32_t file = descriptor ? descriptor->GetFileNumber() : 0;
  if (file < 0 || static_cast<size_t>(file) >= accesses.size() || !accesses[static_cast<size_t>(file)])
    throw EvxBaseAutoIncEngineException::CreateCodeFmt(vxec::InvalidParameter, "Invalid file number: %d", file);
  return accesses[static_cast<size_t>(file)];
}

}  // namespace

std::unique_ptr<TvxSubEngineRegistry<TvxBaseAutoIncEngine>>& TvxBaseAutoIncEngine::ClassRegistry() {
  static std::unique_ptr<TvxSubEngineRegistry<TvxBaseAutoIncEngine>> registry;
  return registry;
}

const TvxSubEngineKind& TvxBaseAutoIncEngine::Kind() {
  static const TvxSubEngineKind kind{"autoinc", &TvxBaseAutoIncEngine::ClassInfo(),
                                     &TvxBaseAutoIncEngine::CheckDictionary};
  return kind;
}

TvxBaseAutoIncEngine::TvxBaseAutoIncEngine(TvxBaseAutoIncDescriptor* descriptor, TvxBaseTransaction*,
                                           const TvxBlockAccessArray& accesses)
    : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0),
      access_(AccessOf(descriptor, accesses)) {}

void TvxBaseAutoIncEngine::CheckDictionary(TvxBaseTableDescriptor* table) {
  if (TvxBaseAutoIncDescriptor* d = table->GetAutoIncDescriptor())
    CheckEngineDescriptor<TvxBaseAutoIncEngine>(d, d->GetAutoIncEngine());
}

TvxBaseAutoIncEngine* TvxBaseAutoIncEngine::FromDictionary(TvxBaseTableDescriptor* table,
                                                           TvxBaseTransaction* transaction,
                                                           const TvxBlockAccessArray& accesses) {
  return FromDescriptor(table->GetAutoIncDescriptor(), transaction, accesses);
}

TvxBaseAutoIncEngine* TvxBaseAutoIncEngine::FromDescriptor(TvxBaseAutoIncDescriptor* descriptor,
                                                           TvxBaseTransaction* transaction,
                                                           const TvxBlockAccessArray& accesses) {
  if (!descriptor) return nullptr;
  return GetEngineClass<TvxBaseAutoIncEngine>(descriptor->GetAutoIncEngine())->Create(descriptor, transaction, accesses);
}

void vxsrAutoIncEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseAutoIncEngine::Kind()); }

void vxsrAutoIncEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseAutoIncEngine::Kind());
  TvxBaseAutoIncEngine::ClassRegistry().reset();
}
