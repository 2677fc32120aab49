// The auto-increment engine "vx1xDefault" of the "autoinc" kind.
#include "vxseAutoIncEngineSimple.h"

#include "vxsrBlockAccess.h"
#include "vxsrBytes.h"

TvxSimpleAutoIncEngine::TvxSimpleAutoIncEngine(TvxBaseAutoIncDescriptor* descriptor, TvxBaseTransaction* transaction,
                                               const TvxBlockAccessArray& accesses)
    : TvxBaseAutoIncEngine(descriptor, transaction, accesses) {
  if (descriptor && descriptor->InheritsFrom(TvxAdvAutoIncDescriptor::ClassInfo())) {
    const auto* adv = static_cast<TvxAdvAutoIncDescriptor*>(descriptor);
    seed_ = static_cast<uint32_t>(adv->GetSeed());
    step_ = static_cast<uint32_t>(adv->GetIncrement());
  }
  const bool create = transaction != nullptr;
  auto header = access_->baOpenHeader(transaction, create);
  section_ = static_cast<uint16_t>(header->FindOrAddSection(descriptor->GetSectionName(), 4, false, create));
  if (create) vxsr::PutU32(header->GetHeader() + section_, seed_ - step_);
}

uint32_t TvxSimpleAutoIncEngine::NextValue(TvxBaseTransaction* transaction) {
  auto header = access_->baOpenHeader(transaction, true);
  uint8_t* slot = header->GetHeader() + section_;
  const uint32_t value = vxsr::GetU32(slot);
  // A2: refused before anything changes.
  if (value > UINT32_MAX - step_)
    throw EvxseAutoIncEngineException::CreateCodeMsg(vxec::AutoIncOverflow, "Maximum AutoInc value has been reached");
  vxsr::PutU32(slot, value + step_);
  return value + step_;
}

uint32_t TvxSimpleAutoIncEngine::GetValue(TvxBaseTransaction* transaction) {
  auto header = access_->baOpenHeader(transaction, false);
  return vxsr::GetU32(header->GetHeader() + section_);
}

void TvxSimpleAutoIncEngine::SetValue(TvxBaseTransaction* transaction, uint32_t value) {
  auto header = access_->baOpenHeader(transaction, true);
  vxsr::PutU32(header->GetHeader() + section_, value);
}

void vxseAutoIncEngineSimpleInit() {
  TvxBaseSubEngine::RegisterEngineClass<TvxBaseAutoIncEngine>(
      TvxBaseAutoIncEngine::TClass::Of<TvxSimpleAutoIncEngine>(), vxDefaultEngineName);
}

void vxseAutoIncEngineSimpleFini() {
  TvxBaseSubEngine::UnregisterEngineClass<TvxBaseAutoIncEngine>(
      TvxBaseAutoIncEngine::TClass::Of<TvxSimpleAutoIncEngine>());
}
