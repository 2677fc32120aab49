// The "ParamData" value of a statement dataset: Params read from a
// component stream (TvxStatementDataSet::sdsReadParamData). Input: the
// stream. Damage ends an input with 15498 and Params unchanged; what is
// read writes back to bytes that read again into the same bytes.
#include <vector>

#include "vxFuzz.h"
#include "vxdbQuery.h"
#include "vxdbStartup.h"

namespace {

std::vector<uint8_t> Written(const TvxQuery& q) {
  TvxMemoryStream s;
  {
    TvxWriter w(&s);
    q.sdsWriteParamData(w);
  }
  return std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize());
}

bool Read(TvxQuery& q, const uint8_t* data, size_t size) {
  TvxMemoryStream s;
  if (size) s.Write(data, static_cast<int32_t>(size));
  s.SetPosition(0);
  try {
    TvxReader r(&s);
    q.sdsReadParamData(r);
    return true;
  } catch (const EvxBaseException& e) {
    VX_FUZZ_CHECK(e.GetErrorCode() == 15498);
    return false;
  }
}

}  // namespace

VX_FUZZ_TARGET(param_data) {
  static bool started = [] {
    vxClientStartup();
    return true;
  }();
  (void)started;
  TvxQuery q;
  q.Params().CreateParam(ftInteger, "Kept", ptInput);
  if (!Read(q, data, size)) {
    VX_FUZZ_CHECK(q.Params().Count() == 1 && q.Params().Items(0)->Name == "Kept");
    return 0;
  }
  const std::vector<uint8_t> once = Written(q);
  TvxQuery again;
  VX_FUZZ_CHECK(Read(again, once.data(), once.size()));
  VX_FUZZ_CHECK(Written(again) == once);
  return 0;
}
