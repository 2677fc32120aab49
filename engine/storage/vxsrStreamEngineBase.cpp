// Kind base of the stream engines ("stream" kind).
#include "vxsrStreamEngineBase.h"

#include "vxsrBlockAccess.h"

std::unique_ptr<TvxSubEngineRegistry<TvxBaseStreamEngine>>& TvxBaseStreamEngine::ClassRegistry() {
  static std::unique_ptr<TvxSubEngineRegistry<TvxBaseStreamEngine>> registry;
  return registry;
}

const TvxSubEngineKind& TvxBaseStreamEngine::Kind() {
  static const TvxSubEngineKind kind{"stream", &TvxBaseStreamEngine::ClassInfo(), &TvxBaseStreamEngine::CheckDictionary};
  return kind;
}

TvxBaseStreamEngine::TvxBaseStreamEngine(TvxBaseStreamDescriptor* descriptor, TvxBaseTransaction*,
                                         TvxBlockAccess* access)
    : TvxBaseSubEngine(descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0), access_(access) {}

void TvxBaseStreamEngine::CheckDictionary(TvxBaseTableDescriptor* table) {
  if (!table->InheritsFrom(TvxDataDictionary::ClassInfo())) return;
  TvxBaseStreamDescriptor* stream = static_cast<TvxDataDictionary*>(table)->GetStreamDescriptor();
  if (stream) CheckEngineDescriptor<TvxBaseStreamEngine>(stream, stream->GetStreamEngine());
}

TvxBaseStreamEngine* TvxBaseStreamEngine::FromDictionary(TvxBaseTableDescriptor* table,
                                                         TvxBaseTransaction* transaction, TvxBlockAccess* access) {
  TvxBaseStreamDescriptor* stream = nullptr;
  if (table && table->InheritsFrom(TvxDataDictionary::ClassInfo()))
    stream = static_cast<TvxDataDictionary*>(table)->GetStreamDescriptor();
  return FromDescriptor(stream, transaction, access);
}

TvxBaseStreamEngine* TvxBaseStreamEngine::FromDescriptor(TvxBaseStreamDescriptor* descriptor,
                                                         TvxBaseTransaction* transaction, TvxBlockAccess* access) {
  const TClass* cls = GetEngineClass<TvxBaseStreamEngine>(access->GetFile()->GetStreamEngineName());
  return cls->Create(descriptor, transaction, access);
}

void TvxBaseStreamEngine::DescriptorChanged(TvxBaseStreamDescriptor* descriptor) {
  ownerID_ = descriptor ? static_cast<uint32_t>(descriptor->GetIdentifier()) : 0;
}

void vxsrStreamEngineBaseInit() { TvxBaseSubEngine::RegisterEngineKind(&TvxBaseStreamEngine::Kind()); }

void vxsrStreamEngineBaseFini() {
  TvxBaseSubEngine::UnregisterEngineKind(&TvxBaseStreamEngine::Kind());
  TvxBaseStreamEngine::ClassRegistry().reset();
}
