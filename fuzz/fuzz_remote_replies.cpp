// Reply bytes that the remote engine decodes: batch messages split by the
// session's queue, short-string replies, the task status record and the
// alias list stream. Input: a mode byte, then the reply.
#include <cstring>

#include "vxFuzz.h"
#include "vxllMemory.h"
#include "vxreRemoteServerEngine.h"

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

}  // namespace

VX_FUZZ_TARGET(remote_replies) {
  vxfuzz::Startup();
  vxfuzz::TInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::vector<uint8_t> reply = in.Rest();
  switch (mode % 3) {
    case 0:
      Batch(reply);
      break;
    case 1:
      Short(reply);
      break;
    default:
      Aliases(reply);
      break;
  }
  return 0;
}
