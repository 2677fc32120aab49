// What a statement dataset reads from the engine after an execution: the
// reply stream (live flag, index number and rows affected, or rows read
// and rows affected; the log lines), a stage's error text stream, and the output parameter
// list copied back into Params. Input: a flags byte (bit 0: with a result
// cursor), a byte n (parameters, at most 8), n times (parameter type, field
// type, value length, value bytes), then the reply stream, which also
// serves as the error text stream. Damage ends an input with an engine
// error; what is read stays inside the input.
#include <memory>

#include "vxFuzz.h"
#include "vxdbQuery.h"
#include "vxdbStartup.h"

namespace {

class TFuzzQuery : public TvxQuery {
 public:
  void Run(const uint8_t* data, size_t size) {
    size_t at = 0;
    auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    const bool withCursor = byte() & 1;
    const int n = byte() % 9;
    Params().Clear();
    paramList_.clear();
    for (int i = 0; i < n; ++i) {
      TvxSqlParam p;
      p.ParamType = static_cast<uint8_t>(byte() % 5);
      p.DataType = byte();
      const size_t length = byte();
      for (size_t k = 0; k < length && at < size; ++k) p.Value.push_back(data[at++]);
      Params().CreateParam(ftUnknown, "P" + std::to_string(i), static_cast<TParamType>(p.ParamType));
      paramList_.push_back(std::move(p));
    }
    TvxMemoryStream reply;
    if (at < size) reply.Write(data + at, static_cast<int32_t>(size - at));
    reply.SetPosition(0);
    const size_t before = SqlLog().size();  // the log of earlier inputs stays
    try {
      sdsReadReply(&reply, withCursor);
      VX_FUZZ_CHECK(reply.GetPosition() <= reply.GetSize());
      size_t logged = 0;
      for (size_t i = before; i < SqlLog().size(); ++i) logged += SqlLog()[i].size();
      VX_FUZZ_CHECK(logged <= size);
    } catch (const EvxBaseException&) {
    }
    try {
      sdsCheckStage(11777, "Query execution failed: %s%s", &reply);
      VX_FUZZ_CHECK(false);  // a failed stage always raises
    } catch (const EvxDatabaseError& e) {
      VX_FUZZ_CHECK(e.GetErrorCode() == 11777);
    }
    try {
      sdsCopyOutParams();
    } catch (const EvxBaseException&) {
    }
  }
};

}  // namespace

VX_FUZZ_TARGET(statement_reply) {
  static TFuzzQuery* query = [] {
    vxClientStartup();
    return new TFuzzQuery();
  }();
  query->Run(data, size);
  return 0;
}
