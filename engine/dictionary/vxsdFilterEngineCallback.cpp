// Callback filters: a function of the client decides, record by record.
#include "vxsdFilterEngineCallback.h"

TvxCallbackFilterEngine::TvxCallbackFilterEngine(TvxBaseFilterDescriptor* descriptor, IvxFieldsSource* fieldsSource)
    : TvxBaseFilterEngine(descriptor, fieldsSource) {
  if (descriptor && descriptor->InheritsFrom(TvxCallbackFilterDescriptor::ClassInfo())) {
    auto* d = static_cast<TvxCallbackFilterDescriptor*>(descriptor);
    userData_ = d->GetUserData();
    callback_ = d->GetCallback();
  }
}

TvxBaseFilterDescriptor* TvxCallbackFilterEngine::GetDescriptor() {
  return new TvxCallbackFilterDescriptor(userData_, callback_);
}

bool TvxCallbackFilterEngine::MatchRecord(const void* recordBuffer) {
  if (!GetActive() || !callback_) return true;
  return callback_(userData_, recordBuffer);
}

void vxsdFilterEngineCallbackStartup() {
  TvxBaseRegisterableDescriptor::RegisterDescriptor<TvxCallbackFilterDescriptor>(
      {}, &TvxBaseFilterDescriptor::CreateFromStream);
  TvxBaseRegisterableEngine::RegisterEngine<TvxCallbackFilterEngine>();
}

void vxsdFilterEngineCallbackShutdown() {
  TvxBaseRegisterableEngine::UnregisterEngine<TvxCallbackFilterEngine>();
  TvxBaseRegisterableDescriptor::UnregisterDescriptor<TvxCallbackFilterDescriptor>();
}
