// Reply bytes that the remote engine decodes: batch messages split by the
// session's queue, short-string replies, the task status record and the
// alias list stream, the output-parameter reply of a statement and the
// reply of an opened table. Input: a mode byte, then the reply.
#include <cstring>

#include "vxFuzz.h"
#include "vxllMemory.h"
#include "vxreRemoteCursor.h"
#include "vxreRemoteServerEngine.h"
#include "vxreRemoteStatement.h"
#include "vxsdDataDictionary.h"

namespace {

void Batch(const std::vector<uint8_t>& reply) {
  TvxDataMessageQueue q;
  TvxObject context;
  q.Add(&context, vxBatchMessageID, 1, 0, reply.data(), static_cast<int32_t>(reply.size()));
  q.Add(nullptr, 7, 1, 0, nullptr, 0);
  std::size_t total = 0;
  int count = 0;
  bool behind = false;
  while (TvxQueuedDataMessage* m = q.TakeNext()) {
    VX_FUZZ_CHECK(!behind);  // the message queued behind the batch comes last
    if (m->Context == nullptr) {
      behind = true;
    } else {
      VX_FUZZ_CHECK(m->DataLength >= 0 && (m->DataLength == 0) == (m->Data == nullptr));
      total += static_cast<std::size_t>(m->DataLength) + 12;
      ++count;
    }
    vxFreeQueuedMessage(m);
  }
  VX_FUZZ_CHECK(behind && total <= reply.size());
}

void Short(const std::vector<uint8_t>& reply) {
  std::string text;
  if (vxreGetShortString(reply.empty() ? nullptr : reply.data(), static_cast<int32_t>(reply.size()), text))
    VX_FUZZ_CHECK(text.size() + 1 <= reply.size() && text.size() <= 255);
  TvxTaskStatus status;
  if (vxreReadTaskStatus(reply.empty() ? nullptr : reply.data(), static_cast<int32_t>(reply.size()), status)) {
    uint8_t again[26];
    vxreWriteTaskStatus(status, again);
    VX_FUZZ_CHECK(std::memcmp(again, reply.data(), 25) == 0);
  }
}

void Aliases(const std::vector<uint8_t>& reply) {
  TvxMemoryStream stream(0);
  if (!reply.empty()) stream.Write(reply.data(), static_cast<int32_t>(reply.size()));
  std::vector<std::pair<std::string, std::string>> pairs;
  try {
    vxreReadAliasPairs(stream, pairs);
  } catch (const EvxBaseException&) {
  }
}

// Output parameters: taken whole or not at all; a refused reply is emptied.
void Params(const std::vector<uint8_t>& reply) {
  TvxMemoryStream stream(0);
  if (!reply.empty()) stream.Write(reply.data(), static_cast<int32_t>(reply.size()));
  TvxSqlParamList params(3);
  params[0] = {"a", 1, 3, {1, 2}};
  params[1] = {"b", 2, 3, {}};
  params[2] = {"c", 3, 3, {7}};
  const TvxSqlParamList before = params;
  if (vxreReadParamReply(stream, params) == 0) {
    VX_FUZZ_CHECK(params.size() == 3 && params[0].Value == before[0].Value);
    for (const auto& p : params) VX_FUZZ_CHECK(p.Value.size() <= reply.size());
  } else {
    VX_FUZZ_CHECK(stream.GetSize() == 0);
    for (std::size_t i = 0; i < params.size(); ++i) VX_FUZZ_CHECK(params[i].Value == before[i].Value);
  }
}

void OpenedTable(const std::vector<uint8_t>& reply) {
  TvxMemoryStream stream(0);
  if (!reply.empty()) stream.Write(reply.data(), static_cast<int32_t>(reply.size()));
  stream.SetPosition(0);
  uint32_t cursorId = 0;
  int32_t indexId = 0;
  TvxDataDictionary dictionary;
  try {
    vxreReadOpenTableReply(stream, "T", cursorId, indexId, dictionary);
  } catch (const EvxBaseException&) {
  }
}

}  // namespace

VX_FUZZ_TARGET(remote_replies) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> reply = in.Rest();
  switch (mode % 5) {
    case 0:
      Batch(reply);
      break;
    case 1:
      Short(reply);
      break;
    case 2:
      Aliases(reply);
      break;
    case 3:
      Params(reply);
      break;
    default:
      OpenedTable(reply);
      break;
  }
  return 0;
}
