// Filter descriptors: the streamable description of a record filter.
#include "vxsdFilterDescriptorBase.h"

#include <cstring>
#include <string>

TvxBaseFilterDescriptor* TvxBaseFilterDescriptor::CreateFromStream(TvxStream* stream) {
  (void)stream;
  throw EvxBaseFilterDescriptorException::CreateCode(vxec::CapabilityNotSupported);
}

int32_t TvxBaseFilterDescriptor::SaveToStream(TvxStream* stream) {
  (void)stream;
  return vxec::CapabilityNotSupported;
}

void TvxBaseFilterDescriptor::fdWriteClassName(TvxStream* stream) const {
  const char* name = ClassName();
  size_t n = std::strlen(name);
  uint8_t len = static_cast<uint8_t>(n);  // engine class names are far below 256 characters
  stream->WriteBuffer(&len, 1);
  stream->WriteBuffer(name, static_cast<int32_t>(len));
}

int32_t TvxBaseFilterDescriptor::LoadFromStream(TvxStream* stream, TvxBaseFilterDescriptor*& descriptor) {
  descriptor = nullptr;
  try {
    uint8_t n = 0;
    if (stream->Read(&n, 1) < 1) return vxec::InvalidParameter;
    std::string name(n, '\0');
    if (n > 0 && stream->Read(name.data(), n) < n) return vxec::InvalidParameter;

    auto* entry = FindDescriptorClass<TvxBaseFilterDescriptor>(name);
    if (!entry) entry = FindDescriptorClass<TvxBaseFilterDescriptor>(name + "Descriptor");
    if (!entry) return vxec::CapabilityNotSupported;

    descriptor = entry->Create(stream);
    return 0;
  } catch (...) {
    descriptor = nullptr;
    return vxec::CapabilityNotSupported;
  }
}

void vxsdFilterDescriptorBaseStartup() {}

void vxsdFilterDescriptorBaseShutdown() { TvxBaseFilterDescriptor::Registry().reset(); }
