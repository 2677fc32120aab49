// Filter hubs: several filters applied together.
#include "vxsdFilterEngineHub.h"

#include <memory>

// ---- Descriptor hub -----------------------------------------------------------------
TvxFilterDescriptorHub::~TvxFilterDescriptorHub() {
  for (int32_t i = descriptors_.Count() - 1; i >= 0; --i) {
    delete Descriptors(i);
    descriptors_.Delete(i);
  }
}

void TvxFilterDescriptorHub::Add(TvxBaseFilterDescriptor* descriptor) {
  std::unique_ptr<TvxBaseFilterDescriptor> guard(descriptor);
  descriptors_.Add(descriptor);
  guard.release();
}

// ---- Engine hub ---------------------------------------------------------------------
TvxFilterEngineHub::TvxFilterEngineHub(TvxBaseFilterEngine* first, TvxBaseFilterEngine* second)
    : TvxBaseFilterEngine(nullptr, first ? first->GetFieldsSource() : nullptr) {
  std::unique_ptr<TvxBaseFilterEngine> secondGuard(second);
  try {
    Add(first);
    Add(secondGuard.release());
  } catch (...) {
    fehFreeMembers();
    throw;
  }
}

TvxFilterEngineHub::TvxFilterEngineHub(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource)
    : TvxBaseFilterEngine(descriptor, fieldsSource) {
  if (!descriptor || !descriptor->InheritsFrom(TvxFilterDescriptorHub::ClassInfo())) return;
  auto* hub = static_cast<TvxFilterDescriptorHub*>(descriptor);
  try {
    for (int32_t i = 0; i < hub->Count(); ++i) Add(CreateFor(hub->Descriptors(i), fieldsSource));
  } catch (...) {
    fehFreeMembers();
    throw;
  }
}

TvxFilterEngineHub::~TvxFilterEngineHub() { fehFreeMembers(); }

void TvxFilterEngineHub::fehFreeMembers() {
  for (int32_t i = engines_.Count() - 1; i >= 0; --i) {
    delete Engines(i);
    engines_.Delete(i);
  }
}

void TvxFilterEngineHub::Add(TvxBaseFilterEngine* engine) {
  if (!engine) return;
  std::unique_ptr<TvxBaseFilterEngine> guard(engine);
  engines_.Add(engine);
  guard.release();
}

bool TvxFilterEngineHub::GetActive() const {
  for (int32_t i = 0; i < Count(); ++i)
    if (Engines(i)->GetActive()) return true;
  return false;
}

bool TvxFilterEngineHub::IsLocalFilter() const {
  for (int32_t i = 0; i < Count(); ++i)
    if (Engines(i)->IsLocalFilter()) return true;
  return false;
}

bool TvxFilterEngineHub::IsServerFilter() const {
  for (int32_t i = 0; i < Count(); ++i)
    if (Engines(i)->IsServerFilter()) return true;
  return false;
}

TvxBaseFilterEngine* TvxFilterEngineHub::Clone(IvxFieldsSource* fieldsSource) {
  std::unique_ptr<TvxFilterEngineHub> hub(new TvxFilterEngineHub(static_cast<TvxBaseFilterDescriptor*>(nullptr),
                                                                 fieldsSource));
  for (int32_t i = 0; i < Count(); ++i) hub->Add(Engines(i)->Clone(fieldsSource));
  return hub.release();
}

TvxBaseFilterDescriptor* TvxFilterEngineHub::GetDescriptor() {
  std::unique_ptr<TvxFilterDescriptorHub> hub(new TvxFilterDescriptorHub());
  for (int32_t i = 0; i < Count(); ++i) hub->Add(Engines(i)->GetDescriptor());
  return hub.release();
}

bool TvxFilterEngineHub::MatchRecord(const void* recordBuffer) {
  for (int32_t i = 0; i < Count(); ++i)
    if (!Engines(i)->MatchRecord(recordBuffer)) return false;
  return true;
}

int32_t TvxFilterEngineHub::Remove(TvxBaseFilterEngine* handle, TvxBaseFilterEngine*& chain) {
  if (handle == this) {
    chain = nullptr;
    delete this;
    return 0;
  }
  int32_t index = handle ? engines_.IndexOf(handle) : -1;
  if (index < 0) return vxec::InvalidFilterHandle;
  delete handle;
  engines_.Delete(index);
  if (engines_.Count() == 1) {
    chain = Engines(0);
    engines_.Clear();
    delete this;
  } else if (engines_.Count() == 0) {
    chain = nullptr;
    delete this;
  }
  return 0;
}

int32_t TvxFilterEngineHub::Activate(TvxBaseFilterEngine* handle) {
  int32_t result = vxec::InvalidFilterHandle;
  for (int32_t i = 0; i < Count(); ++i) {
    result = Engines(i)->Activate(handle);
    if (handle && result == 0) break;
  }
  return result;
}

int32_t TvxFilterEngineHub::Deactivate(TvxBaseFilterEngine* handle) {
  int32_t result = vxec::InvalidFilterHandle;
  for (int32_t i = 0; i < Count(); ++i) {
    result = Engines(i)->Deactivate(handle);
    if (handle && result == 0) break;
  }
  return result;
}

void TvxFilterEngineHub::Detach() {
  TvxBaseFilterEngine::Detach();
  for (int32_t i = 0; i < Count(); ++i) Engines(i)->Detach();
}

void vxsdFilterEngineHubStartup() {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TvxFilterDescriptorHub>({}, &TvxBaseFilterDescriptor::CreateFromStream);
  TvxBaseRegisterableEngine::RegisterEngine<TvxFilterEngineHub>(
      [](TvxBaseFilterDescriptor* d, IvxFieldsSource* s) -> TvxBaseFilterEngine* { return new TvxFilterEngineHub(d, s); });
}

void vxsdFilterEngineHubShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxFilterEngineHub>();
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxFilterDescriptorHub>();
}
