// The reference key engine: the key of the sequential access index.
#include "vxsdKeyEngineRef.h"

#include "vxllBytes.h"
#include "vxsdInternal.h"

namespace {

int64_t RefOf(const void* key) { return vxll::Load<int64_t>(key); }

int8_t Order(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

TvxRefKeyDescriptor* RefDescriptor(TvxBaseKeyDescriptor* descriptor) {
  if (!descriptor || !descriptor->InheritsFrom(TvxRefKeyDescriptor::ClassInfo()))
    throw EvxBaseKeyEngineException::CreateCode(vxec::UnsupportedDescriptor);
  return static_cast<TvxRefKeyDescriptor*>(descriptor);
}

}  // namespace

TvxRefKeyEngine::TvxRefKeyEngine(TvxBaseKeyDescriptor* descriptor)
    : TvxBaseKeyEngine(RefDescriptor(descriptor), RefDescriptor(descriptor)->KeyLength()) {}

void TvxRefKeyEngine::CheckDescriptor(TvxBaseKeyDescriptor* descriptor) { RefDescriptor(descriptor)->KeyLength(); }

void TvxRefKeyEngine::InitKey(void* key) { std::memset(key, 0, 8); }

int32_t TvxRefKeyEngine::BuildKey(const void* record, void* key, int64_t refNr, bool ignoreFilter) {
  (void)record;
  (void)ignoreFilter;
  if (!key) return vxec::InvalidParameter;
  vxll::Store(key, refNr);
  return 0;
}

int8_t TvxRefKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t, int32_t) {
  return Order(RefOf(key1), RefOf(key2));
}

int8_t TvxRefKeyEngine::CompareRecords(const void*, const void*, int64_t refNr1, int64_t refNr2, int32_t, int32_t) {
  return Order(refNr1, refNr2);
}

void TvxRefKeyEngine::KeyToVariant(const void* key, int32_t index, TvxVariant& value) {
  if (index != -1 && index != 0) kebIndexOutOfRange(index);
  value = key ? TvxVariant(RefOf(key)) : TvxVariant::Null();
}

bool TvxRefKeyEngine::GetFieldData(int32_t index, std::string_view name, const void* key, TvxFieldType& type,
                                   int32_t& size, bool& isNull, const uint8_t*& data) {
  if (!name.empty()) index = FieldIndexByName(name);
  if (index != 0) return false;
  type = vxtInt64;
  size = 0;
  isNull = key == nullptr;
  data = static_cast<const uint8_t*>(key);
  return true;
}

int32_t TvxRefKeyEngine::FieldIndexByName(std::string_view name) { return vxsd::SameText(name, "RefNr") ? 0 : -1; }

IvxFieldTypeInfo* TvxRefKeyEngine::GetFieldTypeInfo(int32_t index) {
  return index == 0 ? static_cast<IvxFieldTypeInfo*>(this) : nullptr;
}

bool TvxRefKeyEngine::pGetInterface(const TvxGuid& iid, void** obj) {
  if (iid == IID_IvxFieldTypeInfo) {
    *obj = static_cast<IvxFieldTypeInfo*>(this);
    return true;
  }
  return TvxBaseKeyEngine::pGetInterface(iid, obj);
}

void vxsdKeyEngineRefStartup() { TvxBaseKeyEngine::RegisterKeyEngine<TvxRefKeyEngine>(); }

void vxsdKeyEngineRefShutdown() { TvxBaseRegisterableEngine::UnregisterEngine<TvxRefKeyEngine>(); }
