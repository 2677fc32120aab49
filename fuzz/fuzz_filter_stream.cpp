// Filter descriptors in their stream form (LoadFromStream: the bytes a key
// descriptor embeds and a remote cursor sends). Loading never raises; a
// loaded descriptor saves and loads again; its engine over a record of
// every field kind refuses a bad tree with an engine error.
#include <memory>

#include "vxFuzz.h"
#include "vxFuzzFields.h"
#include "vxllStreams.h"
#include "vxsdFilterDescriptorBase.h"
#include "vxsdFilterEngineBase.h"

VX_FUZZ_TARGET(filter_stream) {
  vxfuzz::Startup();
  TvxStaticMemoryStream stream(const_cast<uint8_t*>(data), static_cast<int32_t>(size));
  TvxBaseFilterDescriptor* loaded = nullptr;
  const int32_t code = TvxBaseFilterDescriptor::LoadFromStream(&stream, loaded);
  VX_FUZZ_CHECK((code == 0) == (loaded != nullptr));
  std::unique_ptr<TvxBaseFilterDescriptor> descriptor(loaded);
  if (!descriptor) return 0;

  TvxMemoryStream saved;
  if (descriptor->SaveToStream(&saved) == 0) {
    saved.SetPosition(0);
    TvxBaseFilterDescriptor* again = nullptr;
    VX_FUZZ_CHECK(TvxBaseFilterDescriptor::LoadFromStream(&saved, again) == 0);
    delete again;
  }

  filtertest::FakeFieldsSource source(vxfuzz::FilterFields());
  filtertest::Record record(source);
  try {
    std::unique_ptr<TvxBaseFilterEngine> engine(TvxBaseFilterEngine::CreateFor(descriptor.get(), &source));
    if (engine) engine->MatchRecord(record.Data());
  } catch (const EvxBaseException&) {
  }
  return 0;
}
