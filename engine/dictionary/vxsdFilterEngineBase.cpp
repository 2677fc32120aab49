// Filter engines: a filter descriptor put to work over one fields source.
#include "vxsdFilterEngineBase.h"

#include <memory>
#include <string>

TvxBaseFilterEngine::TvxBaseFilterEngine(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource)
    : fieldsSource_(fieldsSource) {
  (void)descriptor;
}

TvxBaseFilterEngine* TvxBaseFilterEngine::CreateFor(TvxBaseFilterDescriptor* descriptor,
                                                    IvxFieldsSource* fieldsSource) {
  if (!descriptor) throw EvxBaseFilterEngineException::CreateCode(vxec::InvalidParameter);
  std::string name = vxEngineClassNameOf(descriptor->ClassName());
  auto* entry = FindEngineClass<TvxBaseFilterEngine>(name);
  if (!entry) vxRaiseUnknownEngine<EvxBaseFilterEngineException>("Filter", name);
  return entry->Create(descriptor, fieldsSource);
}

TvxBaseFilterEngine* TvxBaseFilterEngine::Clone(IvxFieldsSource* fieldsSource) {
  std::unique_ptr<TvxBaseFilterDescriptor> descriptor(GetDescriptor());
  TvxBaseFilterEngine* engine = CreateFor(descriptor.get(), fieldsSource);
  engine->SetActive(GetActive());
  return engine;
}

int32_t TvxBaseFilterEngine::Remove(TvxBaseFilterEngine* handle, TvxBaseFilterEngine*& chain) {
  if (handle != this) return vxec::InvalidFilterHandle;
  chain = nullptr;
  delete this;
  return 0;
}

int32_t TvxBaseFilterEngine::Activate(TvxBaseFilterEngine* handle) {
  if (handle && handle != this) return vxec::InvalidFilterHandle;
  SetActive(true);
  return 0;
}

int32_t TvxBaseFilterEngine::Deactivate(TvxBaseFilterEngine* handle) {
  if (handle && handle != this) return vxec::InvalidFilterHandle;
  SetActive(false);
  return 0;
}

void vxsdFilterEngineBaseStartup() {}

void vxsdFilterEngineBaseShutdown() { TvxBaseFilterEngine::Registry().reset(); }
