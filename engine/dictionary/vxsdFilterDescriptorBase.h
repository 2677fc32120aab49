// Filter descriptors: the streamable description of a record filter.
//
// A filter descriptor says what a filter tests; a filter engine
// (vxsdFilterEngineBase) puts it to work over one fields source. Descriptor
// classes form one registry family rooted in TvxBaseFilterDescriptor; each
// concrete class registers under its class name at its unit's start-up.
//
// Stream form (SaveToStream / LoadFromStream), little-endian, no padding:
//   1 byte   n = length of the class name
//   n bytes  class name, 8-bit characters, no terminator
//   rest     body of the class (see each class)
// The same bytes are embedded by key descriptors for their key filter and
// sent by remote cursors to a server.
//
// Invariants:
// 1. LoadFromStream never raises: it answers 0 with a new descriptor, 9986
//    when the bytes end inside the class name, 12289 when the class is
//    unknown or its body cannot be read; the out descriptor is null on every
//    failure.
// 2. A descriptor whose SaveToStream answers 12289 has written nothing and
//    cannot travel to a server (callback filters, hubs).
#pragma once
#include <cstdint>
#include <string_view>

#include "vxllRegistries.h"
#include "vxllStreams.h"

VX_DECLARE_EXCEPTION(EvxBaseFilterDescriptorException, EvxBaseRegisterableDescriptorException);

class TvxBaseFilterDescriptor;

// Root of the filter descriptor family.
class TvxBaseFilterDescriptor : public TvxBaseRegisterableDescriptor {
  VX_CLASS_INFO(TvxBaseFilterDescriptor, TvxBaseRegisterableDescriptor)
  // The family's virtual constructor reads a descriptor body from a stream
  // standing after the class name.
  VX_REGISTRY_FAMILY(TvxBaseFilterDescriptor* (*)(TvxStream*))

 public:
  TvxBaseFilterDescriptor() = default;
  TvxBaseFilterDescriptor(const TvxBaseFilterDescriptor&) = delete;
  TvxBaseFilterDescriptor& operator=(const TvxBaseFilterDescriptor&) = delete;

  // Virtual constructor from a stream; the base cannot be read: raises
  // EvxBaseFilterDescriptorException 12289. Descendants that can be read
  // declare their own and register it as their factory.
  static TvxBaseFilterDescriptor* CreateFromStream(TvxStream* stream);

  // Writes the class name and the body; answers 0. The base writes nothing
  // and answers 12289 (this kind cannot be streamed). Write failures raise.
  virtual int32_t SaveToStream(TvxStream* stream);

  // Reads one descriptor (class name, then body) and sets `descriptor` (the
  // caller owns it). Never raises; see invariant 1. A class name is looked up
  // as written and then with "Descriptor" appended.
  static int32_t LoadFromStream(TvxStream* stream, TvxBaseFilterDescriptor*& descriptor);

 protected:
  // Writes the class name frame of this descriptor.
  void fdWriteClassName(TvxStream* stream) const;
};

// Unit start-up and end: the base unit registers nothing; its end frees the
// descriptor registry should anything be left in it.
void vxsdFilterDescriptorBaseStartup();
void vxsdFilterDescriptorBaseShutdown();
