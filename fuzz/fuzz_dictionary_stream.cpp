// The dictionary stream (TvxDataDictionary::ReadFromStream). A dictionary
// that reads writes again for this engine and for an older one (or refuses
// with an engine error), and what is written reads back.
#include <memory>

#include "vxFuzz.h"
#include "vxllStartup.h"
#include "vxllStreams.h"
#include "vxsdDataDictionary.h"

namespace {

// Written for `engineVersion` and read again: the writer never writes what
// the reader of the same version refuses.
void RoundTrip(const TvxDataDictionary& d, int32_t engineVersion) {
  TvxMemoryStream written;
  try {
    vxWriteDictionaryToStream(d, &written, engineVersion);
  } catch (const EvxBaseException&) {
    return;  // a form the receiver cannot hold is refused, never written
  }
  written.SetPosition(0);
  auto again = std::make_unique<TvxDataDictionary>();
  try {
    again->ReadFromStream(&written, "T");
  } catch (const EvxBaseException& e) {
    std::fprintf(stderr, "written for %d, refused on reading: %s\n", engineVersion, e.what());
    VX_FUZZ_CHECK(!"a written dictionary reads back");
  }
}

}  // namespace

VX_FUZZ_TARGET(dictionary_stream) {
  vxfuzz::Startup();
  TvxStaticMemoryStream stream(const_cast<uint8_t*>(data), static_cast<int32_t>(size));
  auto d = std::make_unique<TvxDataDictionary>();
  try {
    d->ReadFromStream(&stream, "T");
  } catch (const EvxBaseException&) {
    return 0;
  }
  RoundTrip(*d, vxEngineVersion);
  RoundTrip(*d, 19999);
  return 0;
}
