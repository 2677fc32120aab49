// Key files of the configuration store ("name=kind:value" lines): what is
// read must be written and read back to the same values. Input: the file.
#include "vxFuzz.h"
#include "vxosRegistry.h"

VX_FUZZ_TARGET(registry_key) {
  const std::string path = "/db/key.cfg";
  vxfuzz::PutFile(path, std::vector<uint8_t>(data, data + size));
  {
    vxos::TRegistryKey key(path);
    const int32_t count = key.ValueCount();
    // A value set writes the key; reading it again gives the same values
    // plus the new one, and the same lines that are not values.
    vxos::TRegistryKey::TValue probe;
    const bool had = key.QueryValue("FuzzProbe", probe) == 0;
    VX_FUZZ_CHECK(key.SetInteger("FuzzProbe", 17) == 0);
    vxos::TRegistryKey again(path);
    VX_FUZZ_CHECK(again.ValueCount() == count + (had ? 0 : 1));
    VX_FUZZ_CHECK(again.BadLines().size() == key.BadLines().size());
    VX_FUZZ_CHECK(again.QueryValue("fuzzprobe", probe) == 0 && probe.Kind == vxos::TRegistryKey::TKind::Integer &&
                  probe.Integer == 17);
    VX_FUZZ_CHECK(again.SetText("Text", std::string(reinterpret_cast<const char*>(data), size)) == 0);
    vxos::TRegistryKey third(path);
    VX_FUZZ_CHECK(third.QueryValue("TEXT", probe) == 0 && probe.Kind == vxos::TRegistryKey::TKind::Text &&
                  probe.Text == std::string(reinterpret_cast<const char*>(data), size));
  }
  vxfuzz::ClearFolder();
  return 0;
}
