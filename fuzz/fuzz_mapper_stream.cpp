// Mapper descriptors in their stream form (a client's RestructureTable
// request): the first byte picks a field mapper descriptor (even) or a
// whole table mapper (odd: table, record and field mappers, nested
// tables). What reads writes again, and that reads back to the same bytes.
#include <memory>
#include <string>

#include "vxFuzz.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxosStringList.h"
#include "vxsdTableMapperDescriptor.h"

namespace {

template <class Write>
std::string Written(Write write) {
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    write(w);
    w.FlushBuffer();
  }
  return std::string(reinterpret_cast<const char*>(s.GetMemory()), static_cast<size_t>(s.GetSize()));
}

template <class Read>
auto ReadBytes(const uint8_t* data, size_t size, Read read) {
  TvxStaticMemoryStream stream(const_cast<uint8_t*>(data), static_cast<int32_t>(size));
  TvxReader reader(&stream);
  return read(reader);
}

}  // namespace

VX_FUZZ_TARGET(mapper_stream) {
  vxfuzz::Startup();
  if (size == 0) return 0;
  const bool table = data[0] & 1;
  ++data;
  --size;
  try {
    if (!table) {
      auto d = ReadBytes(data, size, [](TvxReader& r) { return ReadFieldMapperDescriptor(r); });
      const std::string once = Written([&](TvxWriter& w) { WriteFieldMapperDescriptor(*d, w, vxEngineVersion); });
      auto again = ReadBytes(reinterpret_cast<const uint8_t*>(once.data()), once.size(),
                             [](TvxReader& r) { return ReadFieldMapperDescriptor(r); });
      VX_FUZZ_CHECK(Written([&](TvxWriter& w) { WriteFieldMapperDescriptor(*again, w, vxEngineVersion); }) == once);
    } else {
      auto d = ReadBytes(data, size, [](TvxReader& r) { return vxReadTableMapperDescriptor(r); });
      const std::string once = Written([&](TvxWriter& w) { vxWriteTableMapperDescriptor(*d, w, vxEngineVersion); });
      auto again = ReadBytes(reinterpret_cast<const uint8_t*>(once.data()), once.size(),
                             [](TvxReader& r) { return vxReadTableMapperDescriptor(r); });
      VX_FUZZ_CHECK(Written([&](TvxWriter& w) { vxWriteTableMapperDescriptor(*again, w, vxEngineVersion); }) == once);
    }
  } catch (const EvxBaseException&) {
  } catch (const vxos::EStringListError&) {  // a duplicate target field name: the list's own refusal
  }
  return 0;
}
