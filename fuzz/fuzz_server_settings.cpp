// The settings streams of the server engine and of its alias handler (what
// a configuration program stores and hands back). A stream that loads is
// saved, loaded into a fresh component and saved again: both saves agree.
// Input: a mode byte (bit 0: the alias handler's stream), then the stream.
#include <memory>

#include "vxFuzz.h"
#include "vxllFiler.h"
#include "vxllStreams.h"
#include "vxsrServerEngine.h"
#include "vxsrServerStartup.h"
#include "vxsrTransactions.h"

namespace {

std::vector<uint8_t> Saved(const TvxComponent& c) {
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    c.SaveSettingsToStream(w);
    w.FlushBuffer();
  }
  return std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize());
}

template <class T>
bool Load(T& c, const std::vector<uint8_t>& bytes) {
  TvxMemoryStream s;
  if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
  s.SetPosition(0);
  try {
    TvxReader r(&s);
    c.LoadSettingsFromStream(r);
    return true;
  } catch (const EvxBaseException&) {
    return false;
  }
}

template <class T>
void RoundTrip(const std::vector<uint8_t>& input) {
  T first;
  if (!Load(first, input)) return;
  const std::vector<uint8_t> saved = Saved(first);
  T second;
  VX_FUZZ_CHECK(Load(second, saved));
  VX_FUZZ_CHECK(Saved(second) == saved);
}

}  // namespace

VX_FUZZ_TARGET(server_settings) {
  static const bool started = (vxServerStartup(), true);
  (void)started;
  vxfuzz::TInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> stream = in.Rest();
  // Loading names the default journal engine: put back what was there.
  const TvxJournalEngineClass* journal = vxDefaultJournalEngineClass;
  if (mode & 1)
    RoundTrip<TvxSimpleAliasHandler>(stream);
  else
    RoundTrip<TvxServerEngine>(stream);
  vxDefaultJournalEngineClass = journal;
  return 0;
}
